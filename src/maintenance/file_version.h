// The version of a file, packed as ZEV_GetFVersion answers it.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace kvq {

// The packed version a.b.c.d of a file, one byte per part; 0 when none.
uint32_t GetFVersion(Platform &platform, const char *file_name);

}  // namespace kvq
