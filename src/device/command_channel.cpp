// The command channel to the firmware: one packet out on PIPE00, the reply
// back on PIPE01, into the same CommandBuffer; and what a failed request
// means for the link.
#include "device/command_channel.h"

#include <cstring>

#include "device/discovery.h"
#include "protocol/driver_interface.h"
#include "protocol/firmware_protocol.h"
#include "protocol/little_endian.h"

namespace kvq {
namespace {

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
  if (length < kCommandHeaderSize || length > kMaxCommandSize) return ResBadParameter;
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

// The place for `count` more bytes, or null once the packet has outgrown
// the buffer; its length then stays above what the exchange accepts.
uint8_t *CommandPacket::Reserve(uint32_t count) {
  const uint32_t at = length_;
  if (at > kCommandBufferSize || count > kCommandBufferSize - at) {
    length_ = kCommandBufferSize + 1;
    return nullptr;
  }
  length_ = at + count;
  return lib_.state.CommandBuffer + at;
}

CommandPacket &CommandPacket::Byte(uint8_t value) {
  if (uint8_t *at = Reserve(1)) *at = value;
  return *this;
}

CommandPacket &CommandPacket::Le16(uint16_t value) {
  if (uint8_t *at = Reserve(2)) StoreLe16(at, value);
  return *this;
}

CommandPacket &CommandPacket::Le32(uint32_t value) {
  if (uint8_t *at = Reserve(4)) StoreLe32(at, value);
  return *this;
}

CommandPacket &CommandPacket::Bytes(const uint8_t *data, uint32_t count) {
  if (uint8_t *at = Reserve(count); at != nullptr && count != 0) std::memcpy(at, data, count);
  return *this;
}

ResultCode CommandPacket::Send() { return SendCommand(lib_, opcode_, length_); }

ResultCode CommandPacket::SendForData(uint32_t data_bytes) {
  const ResultCode r = Send();
  if (r == ResOk && !ReplyView(lib_).Carries(data_bytes)) return ResIoError;
  return r;
}

bool CommandPacket::WriteOnly() {
  LibraryState &state = lib_.state;
  state.CommandBuffer[0] = PacketMarker;
  state.CommandBuffer[1] = opcode_;
  return lib_.platform.DeviceIoControl(state.PipeHandles[kCommandPipe], IOCTL_WRITE_COMMAND,
                                       state.CommandBuffer, length_, state.CommandBuffer,
                                       kCommandBufferSize, &state.BytesReturned);
}

ReplyView::ReplyView(const Library &lib) : lib_(lib) {}

bool ReplyView::Carries(uint32_t data_bytes) const {
  return lib_.state.BytesReturned >= 1 + data_bytes;
}

// The reads stay inside the buffer whatever the reply's length: bytes a
// short reply did not cover hold what earlier packets left, which is why a
// sender tests Carries (or uses SendForData) before it believes them.
uint8_t ReplyView::Byte() {
  const uint8_t value = next_ < kCommandBufferSize ? lib_.state.CommandBuffer[next_] : 0;
  ++next_;
  return value;
}

uint16_t ReplyView::Le16() {
  const uint8_t low = Byte();
  return static_cast<uint16_t>(low | Byte() << 8);
}

uint32_t ReplyView::Le32() {
  const uint16_t low = Le16();
  return low | uint32_t{Le16()} << 16;
}

void ReplyView::Bytes(uint8_t *out, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) out[i] = Byte();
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
