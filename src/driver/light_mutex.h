// A mutex for the locks that every buffer request takes: the exports' lock
// and the driver's. Both are almost never contended, yet either may be held
// for long (a request waiting for the card holds them up to its bounded
// wait). Uncontended, a lock and an unlock are one atomic instruction each,
// inline, where std::mutex calls into the C library twice; a thread that
// finds it held sleeps on it (a futex on Linux), never spins for long.
//
// The state: 0 free, 1 held, 2 held with a waiter that the unlock must wake.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace kvq::driver {

// Only where waiting on an atomic is the kernel's own futex: the C++
// runtime's stand-in elsewhere (one shared condition for many addresses,
// notified without its mutex) can lose a wake-up.
#if defined(__linux__) && defined(__cpp_lib_atomic_wait)

class LightMutex {
 public:
  LightMutex() = default;
  LightMutex(const LightMutex &) = delete;
  LightMutex &operator=(const LightMutex &) = delete;

  void lock() {
    uint32_t seen = 0;
    if (!state_.compare_exchange_strong(seen, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      LockContended(seen);
    }
  }
  bool try_lock() {
    uint32_t seen = 0;
    return state_.compare_exchange_strong(seen, 1, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  // Marks the lock as waited for, then sleeps until an unlock wakes it. A
  // thread that takes the lock this way keeps the mark: it cannot know
  // whether others still wait, so its unlock wakes one, at worst for nothing.
  void LockContended(uint32_t seen) {
    if (seen != 2) seen = state_.exchange(2, std::memory_order_acquire);
    while (seen != 0) {
      state_.wait(2, std::memory_order_relaxed);
      seen = state_.exchange(2, std::memory_order_acquire);
    }
  }

  std::atomic<uint32_t> state_{0};
};

#else

// Elsewhere (the Windows DLL), the standard mutex.
class LightMutex : public std::mutex {};

#endif

}  // namespace kvq::driver
