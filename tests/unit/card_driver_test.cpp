// The user-space driver against a scripted USB device whose stream
// completions come from a thread of its own, the way libusb's event thread
// delivers them: buffers arrive whole and in order, a waiting request is
// woken (not left to its timeout) by a completion or by the device going
// away, stream end reaps every transfer, and a reply nobody read never
// answers a later command even from a card that queues its replies.
#include "driver/card_driver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "protocol/driver_interface.h"
#include "protocol/firmware_protocol.h"
#include "protocol/little_endian.h"
#include "protocol/system_errors.h"

namespace kvq::driver {
namespace {

constexpr uint32_t kBufferSamples = 2048;
constexpr uint32_t kBufferBytes = 2 * kBufferSamples;

class Bytes : public TransferData {
 public:
  explicit Bytes(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  uint32_t size() const override { return static_cast<uint32_t>(bytes_.size()); }
  void CopyTo(uint8_t *dest, uint32_t offset, uint32_t n) const override {
    std::memcpy(dest, bytes_.data() + offset, n);
  }

 private:
  std::vector<uint8_t> bytes_;
};

class ScriptedTransport;

class ScriptedTransfer : public AsyncInTransfer {
 public:
  ScriptedTransfer(ScriptedTransport *owner, uint32_t length, TransferListener *listener)
      : owner_(owner), length_(length), listener_(listener) {}
  uint32_t length() const override { return length_; }
  TransferStatus Submit() override;
  void Cancel() override;

  ScriptedTransport *owner_;
  uint32_t length_;
  TransferListener *listener_;
  bool cancelled = false;
};

// A card on a bus whose event thread (the feeder) completes stream
// transfers while the test lets words flow; replies queue up in order, as a
// card's endpoint would hold them.
class ScriptedTransport : public UsbTransport {
 public:
  explicit ScriptedTransport(std::vector<EndpointDescriptor> endpoints) {
    description_.endpoints = std::move(endpoints);
    description_.speed = UsbSpeed::kHigh;
  }
  ~ScriptedTransport() override { StopFeeder(); }

  static std::vector<EndpointDescriptor> CardEndpoints() {
    return {{0x01, 0x02, 512}, {0x81, 0x02, 512}, {0x82, 0x02, 512}};
  }

  // --- The test's controls ---
  void StartFeeder() {
    feeder_ = std::thread([this] { Feed(); });
  }
  void StopFeeder() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (feeder_.joinable()) feeder_.join();
  }
  // Lets `words` more counter words flow on the stream.
  void Send(uint64_t words) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      allowed_ += words;
    }
    wake_.notify_all();
  }
  void Vanish() {
    GoneListener *listener;
    {
      std::lock_guard<std::mutex> hold(mu_);
      gone_ = true;
      listener = gone_listener_;
    }
    wake_.notify_all();
    if (listener != nullptr) listener->DeviceGone();
  }
  int pending() {
    std::lock_guard<std::mutex> hold(mu_);
    return static_cast<int>(pending_.size());
  }
  std::vector<std::vector<uint8_t>> commands;

  // --- UsbTransport ---
  const UsbDescription &description() const override { return description_; }
  TransferResult BulkOut(uint8_t, const uint8_t *data, uint32_t length, uint32_t) override {
    commands.emplace_back(data, data + length);
    // Every command answers its own opcode after the status byte.
    replies_.push_back({0, length >= 2 ? data[1] : uint8_t{0}});
    return {TransferStatus::kCompleted, length};
  }
  TransferResult BulkIn(uint8_t, uint8_t *data, uint32_t length, uint32_t timeout_ms) override {
    if (replies_.empty()) {
      clock_.SleepMicros(uint64_t{timeout_ms} * 1000);
      return {TransferStatus::kTimedOut, 0};
    }
    std::vector<uint8_t> reply = replies_.front();
    replies_.pop_front();
    uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(reply.size()));
    std::memcpy(data, reply.data(), n);
    return {TransferStatus::kCompleted, n};
  }
  TransferStatus GetStatus() override {
    std::lock_guard<std::mutex> hold(mu_);
    return gone_ ? TransferStatus::kNoDevice : TransferStatus::kCompleted;
  }
  TransferStatus ClearHalt(uint8_t) override { return TransferStatus::kCompleted; }
  std::unique_ptr<AsyncInTransfer> AllocateInTransfer(uint8_t, uint32_t length,
                                                      TransferListener *listener) override {
    return std::make_unique<ScriptedTransfer>(this, length, listener);
  }
  void SetGoneListener(GoneListener *listener) override {
    std::lock_guard<std::mutex> hold(mu_);
    gone_listener_ = listener;
  }
  Clock &clock() override { return clock_; }

  TransferStatus Queue(ScriptedTransfer *t) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (gone_) return TransferStatus::kNoDevice;
      t->cancelled = false;
      pending_.push_back(t);
    }
    wake_.notify_all();
    return TransferStatus::kCompleted;
  }
  void Cancel(ScriptedTransfer *t) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      t->cancelled = true;
    }
    wake_.notify_all();
  }

 private:
  // The event thread: completes what is due, outside its own lock.
  void Feed() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      wake_.wait(lock, [this] { return stop_ || Due() != nullptr; });
      if (stop_) return;
      ScriptedTransfer *t = Due();
      std::erase(pending_, t);
      TransferStatus status = TransferStatus::kCompleted;
      std::vector<uint8_t> bytes;
      if (gone_) {
        status = TransferStatus::kNoDevice;
      } else if (t->cancelled) {
        status = TransferStatus::kCancelled;
      } else {
        for (uint32_t i = 0; i < t->length_ / 2; ++i) {
          auto word = static_cast<uint16_t>(sent_ + i);
          bytes.push_back(static_cast<uint8_t>(word & 0xFF));
          bytes.push_back(static_cast<uint8_t>(word >> 8));
        }
        sent_ += t->length_ / 2;
      }
      lock.unlock();
      t->listener_->TransferCompleted(*t, status, Bytes(std::move(bytes)));
      lock.lock();
    }
  }
  ScriptedTransfer *Due() {
    for (ScriptedTransfer *t : pending_) {
      if (gone_ || t->cancelled) return t;
    }
    if (!pending_.empty() && allowed_ >= sent_ + pending_.front()->length_ / 2) {
      return pending_.front();
    }
    return nullptr;
  }

  UsbDescription description_;
  VirtualClock clock_{1'000'000};
  std::deque<std::vector<uint8_t>> replies_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<ScriptedTransfer *> pending_;
  uint64_t allowed_ = 0;
  uint64_t sent_ = 0;
  bool gone_ = false;
  bool stop_ = false;
  GoneListener *gone_listener_ = nullptr;
  std::thread feeder_;
};

TransferStatus ScriptedTransfer::Submit() { return owner_->Queue(this); }
void ScriptedTransfer::Cancel() { owner_->Cancel(this); }

class CardDriverTest : public ::testing::Test {
 protected:
  CardDriverTest() {
    auto transport = std::make_unique<ScriptedTransport>(ScriptedTransport::CardEndpoints());
    transport_ = transport.get();
    uint32_t error = 0;
    driver_ = CardDriver::Create(std::move(transport), DriverOptions{0x00020003, 4}, &error);
  }
  ~CardDriverTest() override {
    driver_.reset();  // reaps its transfers while the feeder still runs
  }

  uint32_t Begin() {
    StreamBlock block{};
    block.BufferSamples = kBufferSamples;
    block.BufferBytes = kBufferBytes;
    block.PacketSamples = 512;
    uint32_t returned = 0;
    return driver_->Control(2, IOCTL_STREAM_BEGIN, &block, sizeof block, &block, sizeof block,
                            &returned);
  }
  uint32_t Read(std::vector<uint8_t> *buffer, bool last = false) {
    buffer->assign(kBufferBytes, 0);
    uint32_t returned = 0;
    return driver_->Control(2, last ? IOCTL_READ_LAST_BUFFER : IOCTL_READ_BUFFER, nullptr, 0,
                            buffer->data(), kBufferBytes, &returned);
  }
  static uint16_t Word(const std::vector<uint8_t> &b, size_t i) {
    return static_cast<uint16_t>(b[2 * i] | b[2 * i + 1] << 8);
  }

  ScriptedTransport *transport_ = nullptr;
  std::unique_ptr<CardDriver> driver_;
};

TEST_F(CardDriverTest, BuffersFromAnotherThreadArriveWholeAndInOrderAndStreamEndReapsAll) {
  ASSERT_NE(driver_, nullptr);
  transport_->StartFeeder();
  ASSERT_EQ(Begin(), 0u);
  std::vector<uint8_t> buffer;
  for (uint64_t k = 0; k < 6; ++k) {
    // The words of one buffer flow only once the request waits for them.
    std::thread sender([&] { transport_->Send(kBufferSamples); });
    ASSERT_EQ(Read(&buffer), 0u) << "buffer " << k;
    sender.join();
    for (size_t i = 0; i < kBufferSamples; i += 511) {
      ASSERT_EQ(Word(buffer, i), static_cast<uint16_t>(k * kBufferSamples + i));
    }
  }
  StreamBlock block{};
  uint32_t returned = 0;
  ASSERT_EQ(driver_->Control(2, IOCTL_STREAM_END, &block, sizeof block, &block, sizeof block,
                             &returned),
            0u);
  EXPECT_EQ(block.StreamCount1, 6 * kBufferSamples);
  EXPECT_EQ(block.StreamCount2, 0u);
  EXPECT_EQ(driver_->transfers_in_flight(), 0);
  EXPECT_EQ(transport_->pending(), 0) << "a cancelled transfer was never reaped";
}

TEST_F(CardDriverTest, DeviceGoneWakesAWaitingRequest) {
  ASSERT_NE(driver_, nullptr);
  transport_->StartFeeder();
  ASSERT_EQ(Begin(), 0u);
  std::vector<uint8_t> buffer;
  std::thread unplug([&] { transport_->Vanish(); });
  // No word ever comes: only the gone signal can end the wait with 1167
  // (its timeout would answer 17).
  EXPECT_EQ(Read(&buffer), kErrorDeviceNotConnected);
  unplug.join();
  uint8_t info[8] = {};
  uint32_t returned = 0;
  EXPECT_EQ(driver_->Control(0, IOCTL_GET_INFO, info, 8, info, 8, &returned),
            kErrorDeviceNotConnected)
      << "every request of the plug fails once it is gone";
}

TEST_F(CardDriverTest, InformationWordsComeFromTheBusAndTheLink) {
  ASSERT_NE(driver_, nullptr);
  uint8_t info[8] = {};
  uint32_t returned = 0;
  ASSERT_EQ(driver_->Control(0, IOCTL_GET_INFO, info, 8, info, 8, &returned), 0u);
  EXPECT_EQ(returned, 8u);
  EXPECT_EQ(LoadLe32(info), 0x00020003u) << "the version word the bus gave the driver";
  EXPECT_EQ(LoadLe32(info + 4), 1u) << "a high-speed link";
}

TEST_F(CardDriverTest, AnUnreadReplyNeverAnswersTheNextCommand) {
  ASSERT_NE(driver_, nullptr);
  auto write = [&](uint8_t opcode) {
    uint8_t packet[2] = {PacketMarker, opcode};
    uint8_t out[64];
    uint32_t returned = 0;
    return driver_->Control(0, IOCTL_WRITE_COMMAND, packet, 2, out, 64, &returned);
  };
  ASSERT_EQ(write(CMD_START_STREAM), 0u);  // its reply is never read
  ASSERT_EQ(write(CMD_STOP), 0u);
  uint8_t reply[64] = {};
  uint32_t returned = 0;
  ASSERT_EQ(driver_->Control(1, IOCTL_READ_REPLY, nullptr, 0, reply, 64, &returned), 0u);
  EXPECT_EQ(reply[1], CMD_STOP) << "the card's queued answer to the start came back instead";
}

TEST(CardDriverShape, AnInterfaceOfAnotherShapeIsNoCard) {
  const std::vector<EndpointDescriptor> shapes[] = {
      {{0x01, 0x02, 512}, {0x81, 0x02, 512}},                     // two endpoints
      {{0x81, 0x02, 512}, {0x01, 0x02, 512}, {0x82, 0x02, 512}},  // IN first
      {{0x01, 0x02, 512}, {0x81, 0x03, 512}, {0x82, 0x02, 512}},  // an interrupt endpoint
      {{0x01, 0x02, 512}, {0x81, 0x02, 512}, {0x02, 0x02, 512}},  // the stream is OUT
  };
  for (const auto &endpoints : shapes) {
    uint32_t error = 0;
    auto driver =
        CardDriver::Create(std::make_unique<ScriptedTransport>(endpoints), DriverOptions{}, &error);
    EXPECT_EQ(driver, nullptr);
    EXPECT_EQ(error, kErrorFileNotFound);
  }
  uint32_t error = 0;
  EXPECT_NE(CardDriver::Create(std::make_unique<ScriptedTransport>(
                                   ScriptedTransport::CardEndpoints()),
                               DriverOptions{}, &error),
            nullptr);
}

}  // namespace
}  // namespace kvq::driver
