// The command channel to the firmware, and the classification of a failed
// device-control request.
#pragma once

#include <cstdint>

#include "core/library.h"

namespace kvq {

// One exchange: the payload is already in CommandBuffer from byte 2; writes
// the marker and opcode, sends `length` bytes, reads the reply into the same
// buffer. Returns the card's status byte or a library code.
ResultCode SendCommand(Library &lib, uint8_t opcode, uint32_t length);
// SendCommand for a command whose reply carries `data_bytes` after the status
// byte. A reply of status 0 too short to hold them is an I/O error: the bytes
// it did not cover would be an earlier packet's, not the card's answer.
ResultCode SendCommandForData(Library &lib, uint8_t opcode, uint32_t length, uint32_t data_bytes);
// True when the reply now in CommandBuffer carries `data_bytes` after its
// status byte.
bool ReplyCarries(const Library &lib, uint32_t data_bytes);
// Classifies the failed request whose error is still in LastError().
ResultCode RecoverAfterIoError(Library &lib, ResultCode code);
// IOCTL_GET_INFO: the driver's two information words. The pipes must be open.
ResultCode QueryDriverInfo(Library &lib, uint32_t *info_word0, uint32_t *info_word1);

}  // namespace kvq
