/*
 * Each replacement adds one to a shared counter, then calls glibc's internal function, since
 * calling the public name would recurse into itself. The counter only rises, so a caller measures
 * a stretch of code by subtracting two readings. Requests are counted, not live blocks: a realloc
 * adds one even if the block stays put.
 */
#include "counting_allocator.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

// glibc's allocator under its internal names.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void *__libc_valloc(size_t size);
void *__libc_pvalloc(size_t size);
}

namespace {
// Relaxed order is enough, as no other data is published through the count.
std::atomic<uint64_t> allocations{0};
void Count() { allocations.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

namespace kvq::bench {
uint64_t HeapAllocations() { return allocations.load(std::memory_order_relaxed); }
}  // namespace kvq::bench

extern "C" {

void *malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
  Count();
  return __libc_calloc(count, size);
}

void *realloc(void *pointer, size_t size) {
  Count();
  return __libc_realloc(pointer, size);
}

void *memalign(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) {
  // A refused alignment is not counted: 24, for example, fails because 24 & 23 is 16.
  if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
  Count();
  void *pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}

void *valloc(size_t size) {
  Count();
  return __libc_valloc(size);
}

void *pvalloc(size_t size) {
  Count();
  return __libc_pvalloc(size);
}

}  // extern "C"
