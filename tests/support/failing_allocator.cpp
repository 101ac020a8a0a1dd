#include "support/failing_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <utility>

namespace kvq::testing {
namespace {

// Atomic: the driver's threads allocate too, while a test arms and disarms.
std::atomic<bool> armed{false};
std::atomic<bool> failed{false};
std::atomic<size_t> countdown{0};
std::function<void()> *hook = nullptr;

void *Allocate(size_t size) {
  if (armed.load(std::memory_order_acquire) &&
      countdown.fetch_sub(1, std::memory_order_acq_rel) == 0 && armed.exchange(false)) {
    failed = true;
    if (hook != nullptr && *hook) (*hook)();
    throw std::bad_alloc();
  }
  void *block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

void FailAllocation(size_t n, std::function<void()> at_failure) {
  // The hook is made before arming, so that making it is not counted.
  static std::function<void()> stored;
  stored = std::move(at_failure);
  hook = &stored;
  failed = false;
  countdown = n;
  armed.store(true, std::memory_order_release);
}

bool StopFailingAllocations() {
  armed = false;
  return failed;
}

}  // namespace kvq::testing

// malloc and free underneath, in pairs, so that a sanitizer sees every block
// allocated and released the same way: every form of new and delete that
// is not over-aligned is replaced here, the nothrow ones included (an
// armed failure makes them answer null). The over-aligned forms stay the
// runtime's, new and delete alike.
void *operator new(std::size_t size) { return kvq::testing::Allocate(size); }
void *operator new[](std::size_t size) { return kvq::testing::Allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  try {
    return kvq::testing::Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void *block) noexcept { std::free(block); }
void operator delete[](void *block) noexcept { std::free(block); }
void operator delete(void *block, std::size_t) noexcept { std::free(block); }
void operator delete[](void *block, std::size_t) noexcept { std::free(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept { std::free(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { std::free(block); }
