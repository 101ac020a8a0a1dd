// The driver's stream ring fed arbitrary completions: each asynchronous
// transfer comes back with a status and a byte count the input chooses
// (short, empty, timed out with data, stalled, failed, the device gone),
// between buffer requests of both kinds. The stream's bytes carry their own
// position, so every buffer handed out shows where it came from. Properties:
// every answer is one the driver may give; a buffer handed out is a whole
// buffer of the stream at a buffer boundary, later than the one before it;
// a failed stream or a gone card stays so; the stream's end reaps every
// transfer and counts exactly what arrived when nothing failed.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "byte_source.h"
#include "driver/card_driver.h"
#include "fuzz_target.h"
#include "platform/platform.h"
#include "protocol/driver_interface.h"
#include "support/scripted_usb_device.h"

namespace {

using kvq::driver::TransferStatus;
using kvq::testing::ScriptedUsbDevice;

// Byte p of the stream is byte p % 4 of the 32-bit little-endian word p / 4.
uint8_t StreamByte(uint64_t p) {
  return static_cast<uint8_t>(static_cast<uint32_t>(p / 4) >> (8 * (p % 4)));
}
void StreamPositions(uint64_t p, uint8_t *dest, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) dest[i] = StreamByte(p + i);
}

// How the oldest transfer ends, as the input says; nothing when the input is
// used up (time then passes to the deadline instead). `troubled` is set by a
// status that ends the stream: a timed-out transfer keeps its bytes but ends
// it, like a failure.
ScriptedUsbDevice::Script Completions(kvq::fuzz::ByteSource &input, bool *troubled) {
  return [&input, troubled](uint32_t length) -> std::optional<ScriptedUsbDevice::Completion> {
    if (input.empty()) return std::nullopt;
    uint8_t how = input.Byte();
    uint32_t size = length;
    if (how & 0x80) size = std::min<uint32_t>(size, input.U16());  // short
    static const TransferStatus kStatuses[] = {
        TransferStatus::kCompleted, TransferStatus::kCompleted, TransferStatus::kCompleted,
        TransferStatus::kCompleted, TransferStatus::kTimedOut,  TransferStatus::kError,
        TransferStatus::kStall,     TransferStatus::kOverflow,  TransferStatus::kNoDevice};
    TransferStatus status = kStatuses[(how & 0x7F) % std::size(kStatuses)];
    if (status != TransferStatus::kCompleted) *troubled = true;
    return ScriptedUsbDevice::Completion{status, size, how & 0x0Fu};
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kvq::fuzz::ByteSource input(data, size);
  const uint32_t samples = 2u * (1u + input.Byte() % 128u);  // 2 to 256 words: whole 32-bit words
  const uint32_t bytes = 2 * samples;
  kvq::driver::DriverOptions options;
  options.ring_buffers = 2u + input.Byte() % 6u;
  // A device of no known product, whose completions the input scripts; they
  // run inside Wait, on the waiting thread, as the simulated card's do.
  auto owned = std::make_unique<ScriptedUsbDevice>(ScriptedUsbDevice::CardEndpoints(), 0,
                                                   kvq::driver::UsbSpeed::kHigh, StreamPositions);
  ScriptedUsbDevice *transport = owned.get();
  bool troubled = false;
  transport->CompleteInWait(Completions(input, &troubled));
  uint32_t error = 0;
  auto driver = kvq::driver::CardDriver::Create(std::move(owned), options, &error);
  FUZZ_CHECK(driver != nullptr);

  kvq::StreamBlock block{};
  block.BufferSamples = samples;
  block.BufferBytes = bytes;
  block.PacketSamples = 256;
  uint32_t returned = 0;
  uint32_t begun = driver->Control(2, kvq::IOCTL_STREAM_BEGIN, &block, sizeof block, &block,
                                   sizeof block, &returned);
  FUZZ_CHECK(begun == 0);

  std::vector<uint8_t> buffer(bytes);
  int64_t last_index = -1;
  uint32_t sticky = 0;  // an answer that, once given, stays
  for (int request = 0; request < 64 && !input.empty(); ++request) {
    bool newest = (input.Byte() & 1) != 0;
    std::memset(buffer.data(), 0xEE, buffer.size());
    uint32_t r = driver->Control(2, newest ? kvq::IOCTL_READ_LAST_BUFFER : kvq::IOCTL_READ_BUFFER,
                                 nullptr, 0, buffer.data(), bytes, &returned);
    if (sticky != 0) {
      FUZZ_CHECK(r == sticky || (sticky == kvq::kErrorIoDevice &&
                                 r == kvq::kErrorDeviceNotConnected));
    }
    switch (r) {
      case 0: {
        FUZZ_CHECK(returned == bytes);
        uint32_t first = uint32_t{buffer[0]} | uint32_t{buffer[1]} << 8 |
                         uint32_t{buffer[2]} << 16 | uint32_t{buffer[3]} << 24;
        FUZZ_CHECK(uint64_t{first} * 4 % bytes == 0);  // a buffer boundary of the stream
        for (uint32_t i = 0; i < bytes; ++i) FUZZ_CHECK(buffer[i] == StreamByte(uint64_t{first} * 4 + i));
        int64_t index = static_cast<int64_t>(uint64_t{first} * 4 / bytes);
        FUZZ_CHECK(index > last_index);
        last_index = index;
        break;
      }
      case kvq::kErrorOverwritten: FUZZ_CHECK(!newest); break;
      case kvq::kErrorNotReady: break;
      case kvq::kErrorIoDevice:
      case kvq::kErrorDeviceNotConnected: sticky = r; break;
      default: FUZZ_CHECK(false && "an answer no buffer request gives");
    }
  }

  uint32_t ended = driver->Control(2, kvq::IOCTL_STREAM_END, &block, sizeof block, &block,
                                   sizeof block, &returned);
  // A gone card refuses the stream end too; closing the stream pipe reaps.
  if (ended != 0) driver->StreamPipeClosed();
  FUZZ_CHECK(driver->transfers_in_flight() == 0);
  if (ended == 0) {
    FUZZ_CHECK(uint64_t{block.StreamCount1} * 2 <= transport->delivered_bytes());
    FUZZ_CHECK(block.StreamCount2 <= block.StreamCount1);
    FUZZ_CHECK(block.StreamCount2 % samples == 0);
    // Samples: whole words of what arrived.
    if (!troubled) FUZZ_CHECK(block.StreamCount1 == transport->delivered_bytes() / 2);
  } else {
    FUZZ_CHECK(ended == kvq::kErrorDeviceNotConnected);
  }
  FUZZ_CHECK(driver->Control(2, kvq::IOCTL_READ_BUFFER, nullptr, 0, buffer.data(), bytes,
                             &returned) == (ended == 0 ? kvq::kErrorNotStarted
                                                       : kvq::kErrorDeviceNotConnected));
  return 0;
}
