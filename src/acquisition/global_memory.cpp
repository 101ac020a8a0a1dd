// Blocks of global memory for the client's sample buffers.
#include <cstdint>

#include "acquisition/global_memory.h"

namespace kvq {
namespace {

// 2 × count must fit a signed 32-bit size: a larger or negative count would
// wrap to a block smaller than the client believes it has.
constexpr int32_t kMaxSampleCount = INT32_MAX / 2;  // 2^30 - 1 samples

}  // namespace

void *AllocateMemBufG(Platform &platform, Handle *handle, int32_t sample_count) {
  if (sample_count < 0 || sample_count > kMaxSampleCount) {
    *handle = nullptr;
    return nullptr;
  }
  const uint32_t bytes = 2u * static_cast<uint32_t>(sample_count);
  *handle = platform.GlobalAlloc(kGmemDdeShareNoDiscard, bytes);
  if (*handle == nullptr) return nullptr;
  return platform.GlobalLock(*handle);
}

int32_t FreeMemBufG(Platform &platform, Handle handle) {
  // No block has a null handle, so there is nothing to free.
  if (handle == nullptr) return 0;
  return platform.GlobalFree(handle) == nullptr ? 1 : 0;
}

}  // namespace kvq
