// Moving sample buffers to the client, and the client's buffer memory.
#pragma once

#include <cstdint>

#include "core/library.h"

namespace kvq {

ResultCode GetBuf(Library &lib, void *buffer);
ResultCode GetLastBuf(Library &lib, void *buffer);
void *AllocateMemBufG(Platform &platform, Handle *handle, int32_t sample_count);
int32_t FreeMemBufG(Platform &platform, Handle handle);

}  // namespace kvq
