// What the library and the card's driver agree on: the device-control codes,
// the stream block and the pipe names. The library and the simulated card
// both include this file; nothing else defines a code or a layout.
#pragma once

#include <cstdint>

namespace kvq {

// CTL_CODE(FILE_DEVICE_UNKNOWN, function, method, FILE_ANY_ACCESS).
constexpr uint32_t DriverControlCode(uint32_t function, uint32_t method) {
  return (0x22u << 16) | (function << 2) | method;
}
inline constexpr uint32_t kMethodBuffered = 0;
inline constexpr uint32_t kMethodInDirect = 1;
inline constexpr uint32_t kMethodOutDirect = 2;

inline constexpr uint32_t IOCTL_STREAM_END = DriverControlCode(0x863, kMethodBuffered);
inline constexpr uint32_t IOCTL_STREAM_BEGIN = DriverControlCode(0x864, kMethodBuffered);
inline constexpr uint32_t IOCTL_READ_BUFFER = DriverControlCode(0x865, kMethodBuffered);
inline constexpr uint32_t IOCTL_READ_LAST_BUFFER = DriverControlCode(0x866, kMethodBuffered);
inline constexpr uint32_t IOCTL_GET_INFO = DriverControlCode(0x867, kMethodBuffered);
inline constexpr uint32_t IOCTL_READ_REPLY = DriverControlCode(0x868, kMethodInDirect);
inline constexpr uint32_t IOCTL_WRITE_COMMAND = DriverControlCode(0x869, kMethodOutDirect);
inline constexpr uint32_t IOCTL_GET_READY = DriverControlCode(0x86C, kMethodBuffered);

static_assert(IOCTL_STREAM_END == 0x22218C);
static_assert(IOCTL_STREAM_BEGIN == 0x222190);
static_assert(IOCTL_READ_BUFFER == 0x222194);
static_assert(IOCTL_READ_LAST_BUFFER == 0x222198);
static_assert(IOCTL_GET_INFO == 0x22219C);
static_assert(IOCTL_READ_REPLY == 0x2221A1);
static_assert(IOCTL_WRITE_COMMAND == 0x2221A6);
static_assert(IOCTL_GET_READY == 0x2221B0);

// The request's name as the trace prints it; "IOCTL_0x<code>" style names are
// the caller's business for unknown codes (this returns null for them).
const char *DriverControlName(uint32_t code);

// Sizes of the fixed-size requests.
inline constexpr uint32_t kInfoBlockSize = 8;   // IOCTL_GET_INFO in and out
inline constexpr uint32_t kReadyBlockSize = 8;  // IOCTL_GET_READY in and out
inline constexpr uint32_t kReplySize = 64;      // IOCTL_READ_REPLY out
inline constexpr uint32_t kMaxCommandSize = 64; // IOCTL_WRITE_COMMAND in

// Error codes a failed buffer request reports; the library passes their low
// byte on as its result.
inline constexpr uint32_t kErrorNotStarted = 7;   // no stream was begun
inline constexpr uint32_t kErrorOverwritten = 12; // buffers were lost to an overrun
inline constexpr uint32_t kErrorNotReady = 17;    // no buffer completed in the wait

// Seven little-endian words exchanged with IOCTL_STREAM_BEGIN and
// IOCTL_STREAM_END. Words the driver writes back stay and are sent again.
struct StreamBlock {
  uint32_t BlockWord0;
  uint32_t BufferSamples;  // samples per buffer
  uint32_t BufferBytes;    // bytes per buffer: every buffer transfer's size
  uint32_t PacketSamples;  // samples per USB packet
  uint32_t StreamCount1;   // driver: samples received
  uint32_t StreamCount2;   // driver: samples lost to overruns
  uint32_t BlockWord6;
};
static_assert(sizeof(StreamBlock) == 28);

// Pipes, joined to the device path by one backslash, by number.
inline constexpr const char *kPipeNames[3] = {"PIPE00", "PIPE01", "PIPE02"};
inline constexpr int kCommandPipe = 0;  // PIPE00
inline constexpr int kReplyPipe = 1;    // PIPE01
inline constexpr int kStreamPipe = 2;   // PIPE02
inline constexpr char kPipeSeparator = '\\';

}  // namespace kvq
