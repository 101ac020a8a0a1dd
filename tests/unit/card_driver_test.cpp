// The user-space driver against a scripted USB device whose stream
// completions come from a thread of its own, the way libusb's event thread
// delivers them: buffers arrive whole and in order, a waiting request is
// woken (not left to its timeout) by a completion or by the device going
// away, stream end reaps every transfer, and a reply nobody read never
// answers a later command even from a card that queues its replies.
#include "driver/card_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "protocol/driver_interface.h"
#include "protocol/firmware_protocol.h"
#include "protocol/little_endian.h"
#include "protocol/stream_parameters.h"
#include "protocol/system_errors.h"
#include "support/scripted_usb_device.h"

namespace kvq::driver {
namespace {

constexpr uint32_t kBufferSamples = 2048;
constexpr uint32_t kBufferBytes = 2 * kBufferSamples;

// The card on its bus: here the device's event thread (the feeder)
// completes stream transfers while the test lets words flow; replies queue
// up in order, as a card's endpoint would hold them.
using testing::ScriptedUsbDevice;

// CMD_SET_PARAMETERS packets as the library makes them.
std::vector<uint8_t> FirstGeneration(uint32_t divider, uint16_t packet_samples) {
  const auto word = static_cast<uint16_t>(65536 - divider);
  const auto bytes = static_cast<uint16_t>(2 * packet_samples);
  return {PacketMarker, CMD_SET_PARAMETERS, static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
          1, static_cast<uint8_t>(bytes), static_cast<uint8_t>(bytes >> 8)};
}
std::vector<uint8_t> SecondGeneration(uint8_t code, uint8_t flags, uint16_t packet_samples) {
  const auto bytes = static_cast<uint16_t>(2 * packet_samples);
  return {PacketMarker, CMD_SET_PARAMETERS, code, flags, 0, 0, static_cast<uint8_t>(bytes),
          static_cast<uint8_t>(bytes >> 8)};
}

// One command exchange through the driver: 0, or the failing request's
// error; the reply's status byte in *status.
uint32_t Program(CardDriver *driver, std::vector<uint8_t> packet, uint8_t *status = nullptr) {
  uint8_t out[64];
  uint32_t returned = 0;
  uint32_t r = driver->Control(0, IOCTL_WRITE_COMMAND, packet.data(),
                               static_cast<uint32_t>(packet.size()), out, 64, &returned);
  if (r != 0) return r;
  r = driver->Control(1, IOCTL_READ_REPLY, nullptr, 0, out, 64, &returned);
  if (status != nullptr) *status = out[0];
  return r;
}

uint32_t BeginStream(CardDriver *driver, uint32_t buffer_samples, uint32_t packet_samples) {
  StreamBlock block{};
  block.BufferSamples = buffer_samples;
  block.BufferBytes = 2 * buffer_samples;
  block.PacketSamples = packet_samples;
  uint32_t returned = 0;
  return driver->Control(2, IOCTL_STREAM_BEGIN, &block, sizeof block, &block, sizeof block,
                         &returned);
}

// The stream's end; its counters in *counts when asked for.
uint32_t EndStream(CardDriver *driver, StreamBlock *counts = nullptr) {
  StreamBlock block{};
  uint32_t returned = 0;
  uint32_t r = driver->Control(2, IOCTL_STREAM_END, &block, sizeof block, &block, sizeof block,
                               &returned);
  if (counts != nullptr) *counts = block;
  return r;
}

bool Ready(CardDriver *driver) {
  uint8_t block[8] = {};
  uint32_t returned = 0;
  return driver->Control(0, IOCTL_GET_READY, block, 8, block, 8, &returned) == 0 && block[0] == 1;
}

class CardDriverTest : public ::testing::Test {
 protected:
  CardDriverTest() {
    auto transport = std::make_unique<ScriptedUsbDevice>(ScriptedUsbDevice::CardEndpoints());
    transport_ = transport.get();
    uint32_t error = 0;
    driver_ = CardDriver::Create(std::move(transport), DriverOptions{0x00020003, 4, nullptr}, &error);
  }
  ~CardDriverTest() override {
    driver_.reset();  // reaps its transfers while the feeder still runs
  }

  // The card programmed for 1250 Hz in packets of 512 samples: the stream
  // moves in transfers of one USB packet, eight of them waiting, so that a
  // buffer is eight transfers.
  uint32_t Begin() {
    if (uint32_t r = Program(driver_.get(), FirstGeneration(8000, 512)); r != 0) return r;
    return BeginStream(driver_.get(), kBufferSamples, 512);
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

  ScriptedUsbDevice *transport_ = nullptr;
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

// A client that falls behind keeps the bus's queue full: completed
// transfers hold their bytes, spares go on the bus in their place, and when
// no spare can be had the oldest held bytes move into the ring. What the
// ring keeps (the newest four buffers here) comes out exact, after one
// report of the buffers lost.
TEST_F(CardDriverTest, AClientFarBehindKeepsTheQueueFullAndGetsTheKeptBuffersExact) {
  ASSERT_NE(driver_, nullptr);
  transport_->StartFeeder();
  ASSERT_EQ(Begin(), 0u);  // eight transfers of 512 bytes, eight to a buffer
  transport_->LimitAllocations(transport_->allocated().size() + 2);  // two spares at most
  transport_->Send(7 * kBufferSamples);
  ASSERT_TRUE(transport_->WaitDelivered()) << "the stream stopped while the client was away";
  EXPECT_EQ(driver_->transfers_in_flight(), 8) << "the queue shrank while the client was away";
  EXPECT_EQ(transport_->allocated().size(), 10u);
  std::vector<uint8_t> buffer;
  EXPECT_EQ(Read(&buffer), kErrorOverwritten);
  for (uint64_t k = 3; k < 7; ++k) {
    ASSERT_EQ(Read(&buffer), 0u) << "buffer " << k;
    for (size_t i = 0; i < kBufferSamples; ++i) {
      ASSERT_EQ(Word(buffer, i), static_cast<uint16_t>(k * kBufferSamples + i))
          << "buffer " << k << " word " << i;
    }
  }
  // The next buffer is waited for, and comes straight in.
  std::thread sender([&] { transport_->Send(kBufferSamples); });
  ASSERT_EQ(Read(&buffer), 0u);
  sender.join();
  EXPECT_EQ(Word(buffer, 0), static_cast<uint16_t>(7 * kBufferSamples));
  EXPECT_EQ(Word(buffer, kBufferSamples - 1), static_cast<uint16_t>(8 * kBufferSamples - 1));
  StreamBlock block{};
  ASSERT_EQ(EndStream(driver_.get(), &block), 0u);
  EXPECT_EQ(block.StreamCount1, 8 * kBufferSamples);
  EXPECT_EQ(block.StreamCount2, 3 * kBufferSamples);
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
        CardDriver::Create(std::make_unique<ScriptedUsbDevice>(endpoints), DriverOptions{}, &error);
    EXPECT_EQ(driver, nullptr);
    EXPECT_EQ(error, kErrorFileNotFound);
  }
  uint32_t error = 0;
  EXPECT_NE(CardDriver::Create(std::make_unique<ScriptedUsbDevice>(
                                   ScriptedUsbDevice::CardEndpoints()),
                               DriverOptions{}, &error),
            nullptr);
}


// --- The stream plan ---

struct PlanCase {
  const char *what;
  uint16_t product;
  bool high_speed;
  std::vector<uint8_t> parameters;  // empty: the driver never saw the card programmed
  uint32_t packet_samples;
  double words_per_second;          // what the card really streams
  std::vector<uint32_t> buffers;    // buffer lengths, in samples
  uint32_t transfer_bytes;          // the plan expected
  uint32_t transfers;
};

class CardDriverStreamPlan : public ::testing::TestWithParam<PlanCase> {};

// Whatever the buffer length: transfers of whole USB packets that hold about
// 10 ms of the stream (one USB packet when that is longer; one card packet
// when card packets end transfers), at least 100 ms queued, at most 4 MiB
// per card; and the driver allocates and submits exactly that.
TEST_P(CardDriverStreamPlan, TransfersComeFromTheStreamNotTheBuffer) {
  const PlanCase &c = GetParam();
  const uint32_t usb = c.high_speed ? 512 : 64;
  const uint32_t card = 2 * c.packet_samples;
  const double link = c.high_speed ? 13.0 * 512 * 8000 : 19.0 * 64 * 1000;
  const double arriving = std::min(2 * c.words_per_second, link);  // bytes per second
  for (uint32_t buffer : c.buffers) {
    SCOPED_TRACE(std::string(c.what) + ", buffer " + std::to_string(buffer));
    auto owned = std::make_unique<ScriptedUsbDevice>(
        ScriptedUsbDevice::CardEndpoints(static_cast<uint16_t>(usb)), c.product,
        c.high_speed ? UsbSpeed::kHigh : UsbSpeed::kFull);
    ScriptedUsbDevice *transport = owned.get();
    transport->StartFeeder();
    uint32_t error = 0;
    auto driver = CardDriver::Create(std::move(owned), DriverOptions{}, &error);
    ASSERT_NE(driver, nullptr);
    if (!c.parameters.empty()) {
      ASSERT_EQ(Program(driver.get(), c.parameters), 0u);
    }
    ASSERT_EQ(BeginStream(driver.get(), buffer, c.packet_samples), 0u);
    const StreamPlan plan = driver->stream_plan();
    EXPECT_EQ(plan.transfer_bytes, c.transfer_bytes);
    EXPECT_EQ(plan.transfers, c.transfers);
    EXPECT_EQ(plan.transfer_bytes % usb, 0u);
    EXPECT_LE(plan.transfer_bytes, kMaxTransferBytes);
    const double transfer_millis =
        (plan.card_packet_ends_transfer ? card : plan.transfer_bytes) * 1000.0 / arriving;
    if (plan.card_packet_ends_transfer) {
      EXPECT_NE(card % usb, 0u);
      EXPECT_EQ(plan.transfer_bytes, (card + usb - 1) / usb * usb);
    } else if (plan.transfer_bytes > usb && !c.parameters.empty()) {
      EXPECT_LE(transfer_millis, 10.0);
      EXPECT_GT((plan.transfer_bytes + usb) * 1000.0 / arriving, 10.0) << "about 10 ms";
    }
    EXPECT_GE(transfer_millis * plan.transfers, 100.0) << "queued at the real rate";
    EXPECT_GE(plan.queued_millis(), 100.0) << "queued at the planned rate";
    EXPECT_LE(plan.memory_bytes(), kMemoryBudgetBytes);
    EXPECT_EQ(transport->allocated(), std::vector<uint32_t>(plan.transfers, plan.transfer_bytes));
    EXPECT_TRUE(Ready(driver.get())) << "every planned transfer waits";
    EXPECT_EQ(EndStream(driver.get()), 0u);
    EXPECT_EQ(driver->transfers_in_flight(), 0);
  }
}

const uint16_t kV1 = ProfileOf(1).product_id;
const uint16_t kV2 = ProfileOf(2).product_id;
const std::vector<uint32_t> kV2Buffers = {16384, 67072, 1048576, 2095616};

INSTANTIATE_TEST_SUITE_P(
    Driver, CardDriverStreamPlan,
    ::testing::Values(
        // V2.x at 12 MS/s: 24 MB/s, 468 packets (9.98 ms) a transfer, as many
        // as 4 MiB hold (170 ms).
        PlanCase{"V2 12 MS/s", kV2, true, SecondGeneration(12, 0, 512), 512, 12e6, kV2Buffers,
                 239616, 17},
        PlanCase{"V2 6 MS/s two channels", kV2, true, SecondGeneration(6, 0x08, 512), 512, 12e6,
                 kV2Buffers, 239616, 17},
        PlanCase{"V2 6 MS/s", kV2, true, SecondGeneration(6, 0, 512), 512, 6e6, kV2Buffers,
                 119808, 21},
        PlanCase{"V2 3 MS/s", kV2, true, SecondGeneration(6, 0x04, 512), 512, 3e6, kV2Buffers,
                 59904, 21},
        // Never seen programmed: planned for the fastest stream there is.
        PlanCase{"V2 not seen programmed", kV2, true, {}, 512, 6e6, kV2Buffers, 251392, 16},
        // A full-speed link carries a fraction of it; each card packet of
        // 1022 bytes ends a transfer.
        PlanCase{"V2 3 MS/s full speed", kV2, false, SecondGeneration(6, 0x04, 511), 511, 3e6,
                 {16352, 67452}, 1024, 238},
        PlanCase{"V1 500 kHz, 512-sample packets", kV1, true, FirstGeneration(20, 512), 512, 5e5,
                 {512, 4096, 65536}, 9728, 21},
        PlanCase{"V1 500 kHz, 500-sample packets end transfers", kV1, true,
                 FirstGeneration(20, 500), 500, 5e5, {500, 65500}, 1024, 200},
        PlanCase{"V1 500 kHz, 63-sample packets: 8000 a second", kV1, true,
                 FirstGeneration(20, 63), 63, 5e5, {63, 65520}, 512, 1588},
        PlanCase{"V1 500 kHz full speed, 501-sample packets", kV1, false,
                 FirstGeneration(20, 501), 501, 5e5, {501, 65130}, 1024, 200},
        PlanCase{"V1 48 kHz, 64-sample packets", kV1, true, FirstGeneration(208, 64), 64,
                 1e7 / 208, {64, 65536}, 512, 151},
        PlanCase{"V1 48 kHz full speed, 64-sample packets", kV1, false, FirstGeneration(208, 64),
                 64, 1e7 / 208, {64, 65536}, 960, 21},
        PlanCase{"V1 1250 Hz, 64-sample packets", kV1, true, FirstGeneration(8000, 64), 64, 1250,
                 {64, 65536}, 512, 8},
        PlanCase{"V1 1250 Hz full speed, 64-sample packets", kV1, false,
                 FirstGeneration(8000, 64), 64, 1250, {64, 65536}, 64, 8},
        PlanCase{"V1 1250 Hz, 512-sample packets", kV1, true, FirstGeneration(8000, 512), 512,
                 1250, {512, 65536}, 512, 8}),
    [](const ::testing::TestParamInfo<PlanCase> &param) {
      return "Case" + std::to_string(param.index);
    });

// The rate comes from the CMD_SET_PARAMETERS the card accepted: a refused
// one changes nothing, and what was learnt outlives the driver (the library
// closes the pipes between programming and starting).
TEST(CardDriverLearnsTheRate, TheAcceptedParametersDecideAndOutliveTheDriver) {
  auto memory = std::make_shared<CardMemory>();
  auto make = [&](ScriptedUsbDevice **transport) {
    auto owned = std::make_unique<ScriptedUsbDevice>(ScriptedUsbDevice::CardEndpoints(), kV2);
    *transport = owned.get();
    owned->StartFeeder();
    uint32_t error = 0;
    DriverOptions options;
    options.memory = memory;
    return CardDriver::Create(std::move(owned), options, &error);
  };
  ScriptedUsbDevice *transport = nullptr;
  {
    auto driver = make(&transport);
    ASSERT_EQ(Program(driver.get(), SecondGeneration(6, 0x04, 512)), 0u);
    transport->SetNextStatus(8);  // the card refuses the next one
    uint8_t status = 0;
    ASSERT_EQ(Program(driver.get(), SecondGeneration(12, 0, 512), &status), 0u);
    ASSERT_EQ(status, 8);
  }
  auto driver = make(&transport);
  ASSERT_EQ(BeginStream(driver.get(), 16384, 512), 0u);
  EXPECT_EQ(driver->stream_plan().transfer_bytes, 59904u) << "3 MS/s, as accepted";
  ASSERT_EQ(EndStream(driver.get()), 0u);
  // A stream of another card packet than the one programmed is not that
  // stream: the plan is for the fastest.
  ASSERT_EQ(BeginStream(driver.get(), 16384, 256), 0u);
  EXPECT_EQ(driver->stream_plan().transfer_bytes, 251392u);
  ASSERT_EQ(EndStream(driver.get()), 0u);
}

// usbfs's memory is the machine's: a stream that cannot have all of its plan
// goes on with fewer transfers, or smaller ones, instead of failing.
TEST(CardDriverWithoutMemory, NoMemoryGivesFewerOrSmallerTransfersNotAFailure) {
  struct Case {
    uint64_t limit;
    uint32_t transfer_bytes;
    uint32_t transfers;
  };
  for (const Case &c : {Case{1u << 20, 239616, 4}, Case{300 * 1024, 119808, 2},
                        Case{64 * 1024, 29696, 2}}) {
    SCOPED_TRACE(c.limit);
    auto owned = std::make_unique<ScriptedUsbDevice>(ScriptedUsbDevice::CardEndpoints(), kV2);
    ScriptedUsbDevice *transport = owned.get();
    transport->StartFeeder();
    transport->LimitUrbMemory(c.limit);
    uint32_t error = 0;
    auto driver = CardDriver::Create(std::move(owned), DriverOptions{}, &error);
    ASSERT_EQ(Program(driver.get(), SecondGeneration(12, 0, 512)), 0u);
    ASSERT_EQ(BeginStream(driver.get(), 67072, 512), 0u);
    EXPECT_EQ(driver->stream_plan().transfer_bytes, c.transfer_bytes);
    EXPECT_EQ(driver->stream_plan().transfers, c.transfers);
    EXPECT_EQ(driver->transfers_in_flight(), static_cast<int>(c.transfers));
    EXPECT_TRUE(Ready(driver.get()));
    ASSERT_EQ(EndStream(driver.get()), 0u);
  }
  // Not even one transfer of one USB packet: the stream cannot begin.
  auto owned = std::make_unique<ScriptedUsbDevice>(ScriptedUsbDevice::CardEndpoints(), kV2);
  owned->StartFeeder();
  owned->LimitUrbMemory(256);
  uint32_t error = 0;
  auto driver = CardDriver::Create(std::move(owned), DriverOptions{}, &error);
  EXPECT_EQ(BeginStream(driver.get(), 16384, 512), kErrorNotEnoughMemory);
  EXPECT_EQ(driver->transfers_in_flight(), 0);
}

TEST_F(CardDriverTest, ATransferWithoutMemoryToGoAgainLeavesTheRestStreaming) {
  ASSERT_NE(driver_, nullptr);
  transport_->StartFeeder();
  ASSERT_EQ(Begin(), 0u);  // eight transfers of 512 bytes
  transport_->LimitUrbMemory(6 * 512);  // another device takes the rest
  std::vector<uint8_t> buffer;
  for (uint64_t k = 0; k < 4; ++k) {
    std::thread sender([&] { transport_->Send(kBufferSamples); });
    ASSERT_EQ(Read(&buffer), 0u) << "buffer " << k;
    sender.join();
    EXPECT_EQ(Word(buffer, 0), static_cast<uint16_t>(k * kBufferSamples));
    EXPECT_EQ(Word(buffer, kBufferSamples - 1), static_cast<uint16_t>((k + 1) * kBufferSamples - 1));
  }
  EXPECT_EQ(driver_->transfers_in_flight(), 6);
}


// --- A transfer the transport never gives back ---

// What the driver left behind, where the leak checker sees it: a plain
// pointer, with no destructor to run before the check.
ScriptedUsbDevice *stuck_device = nullptr;

// A transport whose cancelled transfers never come back (a broken host
// controller, a stuck kernel), on a clock that its waits move on. The driver
// gives up waiting for them, but neither their listeners nor the transport
// whose event thread would complete them are freed: a completion that comes
// after the driver was destroyed finds them alive (the address sanitizer run
// would see a use after free).
TEST(CardDriverTeardown, ATransferNeverReapedKeepsItsListenerAndTransportAlive) {
  bool destroyed = false;
  uint32_t error = 0;
  auto owned = std::make_unique<ScriptedUsbDevice>(ScriptedUsbDevice::CardEndpoints(), kV2);
  stuck_device = owned.get();
  stuck_device->CompleteInWait({});
  stuck_device->KeepCancelledTransfers();
  stuck_device->TellWhenDestroyed(&destroyed);
  auto driver = CardDriver::Create(std::move(owned), DriverOptions{}, &error);
  ASSERT_NE(driver, nullptr);
  ASSERT_EQ(BeginStream(driver.get(), 16384, 512), 0u);
  ASSERT_GT(stuck_device->pending(), 0);
  driver.reset();  // the reap gives up after its bounded wait
  EXPECT_FALSE(destroyed) << "the transport went while its transfers may still complete";
  stuck_device->CompleteLeftBehind(TransferStatus::kCancelled);
}

}  // namespace
}  // namespace kvq::driver
