// The client's buffer memory: blocks of global memory for sample buffers.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace kvq {

void *AllocateMemBufG(Platform &platform, Handle *handle, int32_t sample_count);
int32_t FreeMemBufG(Platform &platform, Handle handle);

}  // namespace kvq
