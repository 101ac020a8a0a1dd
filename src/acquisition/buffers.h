// Moving sample buffers to the client.
#pragma once

#include <cstdint>

#include "core/library.h"

namespace kvq {

ResultCode GetBuf(Library &lib, void *buffer);
ResultCode GetLastBuf(Library &lib, void *buffer);

}  // namespace kvq
