// The lock that the exports and the driver take on every buffer request:
// mutual exclusion under contention, and a thread that waits for it is woken
// by the unlock (not left asleep) whether one or several wait.
#include "driver/light_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace kvq::driver {
namespace {

// Many threads taking the lock in turn: no increment is lost. Under the
// thread sanitizer a lock that excludes nothing is also reported as a race.
TEST(LightMutexTest, ThreadsTakingItInTurnLoseNoUpdate) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  LightMutex mu;
  long counter = 0;  // guarded by mu, deliberately not atomic
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<LightMutex> hold(mu);
        ++counter;
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

// While one thread holds the lock, try_lock fails and lock() waits; each
// unlock lets exactly the waiters in, one after the other, until it is free.
TEST(LightMutexTest, WaitersGetItWhenTheHolderLetsGo) {
  for (int waiters : {1, 3}) {
    SCOPED_TRACE(waiters);
    LightMutex mu;
    mu.lock();
    std::atomic<int> started{0}, inside{0}, done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < waiters; ++t) {
      threads.emplace_back([&] {
        ++started;
        std::lock_guard<LightMutex> hold(mu);
        EXPECT_EQ(inside.fetch_add(1), 0);  // alone in the lock
        inside.fetch_sub(1);
        ++done;
      });
    }
    while (started.load() < waiters) std::this_thread::yield();
    std::thread other([&] { EXPECT_FALSE(mu.try_lock()); });
    other.join();
    EXPECT_EQ(done.load(), 0);
    mu.unlock();
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(done.load(), waiters);
    // Free again, for anyone.
    EXPECT_TRUE(mu.try_lock());
    mu.unlock();
  }
}

}  // namespace
}  // namespace kvq::driver
