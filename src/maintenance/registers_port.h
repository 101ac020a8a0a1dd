// Card registers and the digital data port.
#pragma once

#include <cstdint>

#include "core/library.h"

namespace kvq {

ResultCode ReadRegisters(Library &lib, CardRecord *record);
ResultCode WriteDataPort(Library &lib, CardRecord *record);
ResultCode WriteNDataToPort(Library &lib, uint32_t count, const uint8_t *data, uint8_t port);
ResultCode ReadDataPort(Library &lib, CardRecord *record);

}  // namespace kvq
