// The driver's stream ring fed arbitrary completions: each asynchronous
// transfer comes back with a status and a byte count the input chooses
// (short, empty, timed out with data, stalled, failed, the device gone),
// between buffer requests of both kinds. The stream's bytes carry their own
// position, so every buffer handed out shows where it came from. Properties:
// every answer is one the driver may give; a buffer handed out is a whole
// buffer of the stream at a buffer boundary, later than the one before it;
// a failed stream or a gone card stays so; the stream's end reaps every
// transfer and counts exactly what arrived when nothing failed.
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "byte_source.h"
#include "driver/card_driver.h"
#include "fuzz_target.h"
#include "platform/platform.h"
#include "protocol/driver_interface.h"

namespace {

using kvq::driver::AsyncInTransfer;
using kvq::driver::TransferData;
using kvq::driver::TransferListener;
using kvq::driver::TransferResult;
using kvq::driver::TransferStatus;

// Byte p of the stream is byte p % 4 of the 32-bit little-endian word p / 4.
uint8_t StreamByte(uint64_t p) {
  return static_cast<uint8_t>(static_cast<uint32_t>(p / 4) >> (8 * (p % 4)));
}

class StreamBytes : public TransferData {
 public:
  StreamBytes(uint64_t start, uint32_t size) : start_(start), size_(size) {}
  uint32_t size() const override { return size_; }
  void CopyTo(uint8_t *dest, uint32_t offset, uint32_t n) const override {
    for (uint32_t i = 0; i < n; ++i) dest[i] = StreamByte(start_ + offset + i);
  }

 private:
  uint64_t start_;
  uint32_t size_;
};

class FuzzTransport;

class FuzzTransfer : public AsyncInTransfer {
 public:
  FuzzTransfer(FuzzTransport *owner, uint32_t length, TransferListener *listener)
      : owner_(owner), length_(length), listener_(listener) {}
  uint32_t length() const override { return length_; }
  TransferStatus Submit() override;
  void Cancel() override { cancelled = true; }

  FuzzTransport *owner_;
  uint32_t length_;
  TransferListener *listener_;
  bool cancelled = false;
};

// An in-process device whose completions the input scripts; they run inside
// Wait, on the waiting thread, as the simulated card's do.
class FuzzTransport : public kvq::driver::UsbTransport {
 public:
  explicit FuzzTransport(kvq::fuzz::ByteSource &input) : input_(input) {
    description_.vendor_id = 0;
    description_.interface_class = 0xFF;
    description_.endpoints = {{0x01, 0x02, 512}, {0x81, 0x02, 512}, {0x82, 0x02, 512}};
    description_.speed = kvq::driver::UsbSpeed::kHigh;
  }
  const kvq::driver::UsbDescription &description() const override { return description_; }
  TransferResult BulkOut(uint8_t, const uint8_t *, uint32_t length, uint32_t) override {
    return {TransferStatus::kCompleted, length};
  }
  TransferResult BulkIn(uint8_t, uint8_t *, uint32_t, uint32_t) override {
    return {TransferStatus::kTimedOut, 0};
  }
  TransferStatus GetStatus() override {
    return gone_ ? TransferStatus::kNoDevice : TransferStatus::kCompleted;
  }
  TransferStatus ClearHalt(uint8_t) override {
    return gone_ ? TransferStatus::kNoDevice : TransferStatus::kCompleted;
  }
  std::unique_ptr<AsyncInTransfer> AllocateInTransfer(uint8_t, uint32_t length,
                                                      TransferListener *listener) override {
    return std::make_unique<FuzzTransfer>(this, length, listener);
  }
  void SetGoneListener(kvq::driver::GoneListener *) override {}
  kvq::Clock &clock() override { return clock_; }

  TransferStatus Queue(FuzzTransfer *t) {
    if (gone_) return TransferStatus::kNoDevice;
    t->cancelled = false;
    pending_.push_back(t);
    return TransferStatus::kCompleted;
  }

  // Completes what is cancelled, then the oldest transfer as the input says;
  // with no input left, time passes to the deadline instead.
  void Wait(std::unique_lock<std::mutex> &, std::condition_variable &,
            uint64_t deadline_micros) override {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if ((*it)->cancelled) {
        FuzzTransfer *t = *it;
        pending_.erase(it);
        Complete(t, TransferStatus::kCancelled, 0);
        return;
      }
    }
    if (!pending_.empty() && !input_.empty()) {
      FuzzTransfer *t = pending_.front();
      pending_.pop_front();
      uint8_t how = input_.Byte();
      uint32_t size = t->length_;
      if (how & 0x80) size = std::min<uint32_t>(size, input_.U16());  // short
      static const TransferStatus kStatuses[] = {
          TransferStatus::kCompleted, TransferStatus::kCompleted, TransferStatus::kCompleted,
          TransferStatus::kCompleted, TransferStatus::kTimedOut,  TransferStatus::kError,
          TransferStatus::kStall,     TransferStatus::kOverflow,  TransferStatus::kNoDevice};
      TransferStatus status = kStatuses[(how & 0x7F) % std::size(kStatuses)];
      Complete(t, status, size);
      clock_.Advance(how & 0x0F);
      return;
    }
    if (deadline_micros > clock_.NowMicros()) clock_.Advance(deadline_micros - clock_.NowMicros());
  }

  bool troubled() const { return troubled_; }
  uint64_t delivered() const { return sent_; }

 private:
  void Complete(FuzzTransfer *t, TransferStatus status, uint32_t size) {
    bool carries = status == TransferStatus::kCompleted || status == TransferStatus::kTimedOut ||
                   status == TransferStatus::kCancelled;
    if (!carries) size = 0;
    // A timed-out transfer keeps its bytes but ends the stream, like a failure.
    if (status != TransferStatus::kCompleted && status != TransferStatus::kCancelled) {
      troubled_ = true;
    }
    if (status == TransferStatus::kNoDevice) gone_ = true;
    StreamBytes bytes(sent_, size);
    sent_ += size;
    t->listener_->TransferCompletedInWait(*t, status, bytes);
  }

  kvq::fuzz::ByteSource &input_;
  kvq::driver::UsbDescription description_;
  kvq::VirtualClock clock_{1'000'000};
  std::deque<FuzzTransfer *> pending_;
  uint64_t sent_ = 0;
  bool gone_ = false;
  bool troubled_ = false;
};

TransferStatus FuzzTransfer::Submit() { return owner_->Queue(this); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kvq::fuzz::ByteSource input(data, size);
  const uint32_t samples = 2u * (1u + input.Byte() % 128u);  // 2 to 256 words: whole 32-bit words
  const uint32_t bytes = 2 * samples;
  kvq::driver::DriverOptions options;
  options.ring_buffers = 2u + input.Byte() % 6u;
  auto owned = std::make_unique<FuzzTransport>(input);
  FuzzTransport *transport = owned.get();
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
    FUZZ_CHECK(uint64_t{block.StreamCount1} * 2 <= transport->delivered());
    FUZZ_CHECK(block.StreamCount2 <= block.StreamCount1);
    FUZZ_CHECK(block.StreamCount2 % samples == 0);
    // Samples: whole words of what arrived.
    if (!transport->troubled()) FUZZ_CHECK(block.StreamCount1 == transport->delivered() / 2);
  } else {
    FUZZ_CHECK(ended == kvq::kErrorDeviceNotConnected);
  }
  FUZZ_CHECK(driver->Control(2, kvq::IOCTL_READ_BUFFER, nullptr, 0, buffer.data(), bytes,
                             &returned) == (ended == 0 ? kvq::kErrorNotStarted
                                                       : kvq::kErrorDeviceNotConnected));
  return 0;
}
