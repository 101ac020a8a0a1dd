// The command channel to the firmware: one packet out on PIPE00, the reply
// back on PIPE01, into the same CommandBuffer; and what a failed request
// means for the link.
#include "device/command_channel.h"

#include "device/discovery.h"
#include "protocol/driver_interface.h"
#include "protocol/firmware_protocol.h"
#include "protocol/little_endian.h"

namespace kvq {
namespace {

// Marker and opcode.
constexpr uint32_t kMinCommandSize = 2;

// IOCTL_GET_INFO on PIPE00 into `info`; true when the driver answered with
// all eight bytes. The input carries no meaning to the driver.
bool RequestDriverInfo(Library &lib, uint8_t (&info)[kInfoBlockSize]) {
  LibraryState &state = lib.state;
  bool ok = lib.platform.DeviceIoControl(state.PipeHandles[kCommandPipe], IOCTL_GET_INFO, info,
                                         kInfoBlockSize, info, kInfoBlockSize,
                                         &state.BytesReturned);
  return ok && state.BytesReturned == kInfoBlockSize;
}

}  // namespace

ResultCode SendCommand(Library &lib, uint8_t opcode, uint32_t length) {
  LibraryState &state = lib.state;
  // A packet shorter than marker and opcode would be no command at all.
  if (length < kMinCommandSize || length > kMaxCommandSize) return ResBadParameter;
  if (!state.PipesOpen) {
    ResultCode r = OpenCard(lib);
    if (r != ResOk) return r;
  }
  state.CommandBuffer[0] = PacketMarker;
  state.CommandBuffer[1] = opcode;

  Platform &platform = lib.platform;
  if (!platform.DeviceIoControl(state.PipeHandles[kCommandPipe], IOCTL_WRITE_COMMAND,
                                state.CommandBuffer, length, state.CommandBuffer,
                                kCommandBufferSize, &state.BytesReturned)) {
    return RecoverAfterIoError(lib, ResIoError);
  }
  if (!platform.DeviceIoControl(state.PipeHandles[kReplyPipe], IOCTL_READ_REPLY, nullptr, 0,
                                state.CommandBuffer, kCommandBufferSize, &state.BytesReturned)) {
    return RecoverAfterIoError(lib, ResIoError);
  }
  if (state.BytesReturned == 0) return ResIoError;
  return state.CommandBuffer[0];  // the card's status byte
}

ResultCode SendCommandForData(Library &lib, uint8_t opcode, uint32_t length, uint32_t data_bytes) {
  const ResultCode r = SendCommand(lib, opcode, length);
  if (r == ResOk && !ReplyCarries(lib, data_bytes)) return ResIoError;
  return r;
}

bool ReplyCarries(const Library &lib, uint32_t data_bytes) {
  return lib.state.BytesReturned >= 1 + data_bytes;
}

ResultCode RecoverAfterIoError(Library &lib, ResultCode code) {
  Platform &platform = lib.platform;
  // The driver refuses the handle, as it does while another process holds
  // the card: reopening would not help.
  if (platform.LastError() == kErrorInvalidHandle) return ResOtherProcess;
  if (!lib.state.PipesOpen) code = OpenCard(lib);
  if (code != ResOk) return code;

  // The pipes were reopened: see whether the driver still answers on them.
  uint8_t info[kInfoBlockSize] = {};
  if (RequestDriverInfo(lib, info)) return ResOk;
  return CardLost(lib, platform.LastError());
}

ResultCode QueryDriverInfo(Library &lib, uint32_t *info_word0, uint32_t *info_word1) {
  uint8_t info[kInfoBlockSize] = {};
  if (RequestDriverInfo(lib, info)) {
    *info_word0 = LoadLe32(info);
    *info_word1 = LoadLe32(info + 4);
    return ResOk;
  }
  // Decided before anything is closed: an invalid handle leaves the pipes
  // and flags as they are.
  if (lib.platform.LastError() == kErrorInvalidHandle) return ResOtherProcess;
  return CardLost(lib);
}

}  // namespace kvq
