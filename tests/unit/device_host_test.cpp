// The device host's handles: each request reaches the file its handle was
// opened on, and a closed handle stays invalid while the others work on; the
// buffer reads that the simulated card's rules let go by still meet every
// rule armed later, a trace started later and the close of their handle,
// also on a bus whose handles have no rules at all; a request that goes
// straight to the driver returns the driver's count, 0 when it fails.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/device_host.h"
#include "protocol/driver_interface.h"
#include "protocol/firmware_protocol.h"
#include "sim/sim_bus.h"
#include "support/sim_fixture.h"

namespace kvq::testing {
namespace {

// The simulated cards as a bus without request rules presents them, the
// way the libusb bus presents real ones: no handle has a tap.
class UntappedBus : public driver::CardBus {
 public:
  explicit UntappedBus(std::shared_ptr<sim::SimBus> cards) : cards_(std::move(cards)) {}
  bool Owns(std::string_view path) const override { return cards_->Owns(path); }
  void ListCards(std::vector<InterfaceEntry> *out) override { cards_->ListCards(out); }
  std::unique_ptr<driver::UsbTransport> OpenTransport(std::string_view device_path,
                                                      uint32_t *error) override {
    return cards_->OpenTransport(device_path, error);
  }
  driver::DriverOptions OptionsFor(std::string_view device_path) override {
    return cards_->OptionsFor(device_path);
  }

 private:
  std::shared_ptr<sim::SimBus> cards_;
};

class DeviceHostTest : public SimCardTest {
 protected:
  // The platform on a host of the same cards whose handles have no tap.
  void UseUntappedBus() {
    lib_.reset();
    platform_.reset();
    host_ = std::make_shared<driver::UsbDeviceHost>();
    host_->AddBus(std::make_shared<UntappedBus>(bus_));
    platform_ = std::make_unique<TestPlatform>(clock_, host_, marker_dir_);
    lib_ = std::make_unique<Library>(*platform_);
  }

  // IOCTL_GET_INFO on `handle`: 0 or the error it failed with.
  uint32_t Info(Handle handle) {
    uint8_t block[kInfoBlockSize] = {};
    uint32_t returned = 0;
    if (platform_->DeviceIoControl(handle, IOCTL_GET_INFO, block, sizeof block, block,
                                   sizeof block, &returned)) {
      return returned == kInfoBlockSize ? 0 : 0xFFFFFFFFu;
    }
    return platform_->LastError();
  }

  // A free-running card with its log off and no rule armed, streaming
  // buffers of 6000 samples: its buffer reads need no look from its rules.
  void StartFreeStream(sim::SimulatedCard **card) {
    sim::CardSettings settings;
    settings.pace = sim::Pace::kFree;
    *card = &AddCard(settings);
    (*card)->EnableLog(false);
    ASSERT_TRUE(OpenPipes(**card));
    ASSERT_EQ(Exchange({PacketMarker, CMD_SET_PARAMETERS, 6, 0, 0, 0, 0xE8, 0x03}),
              std::vector<uint8_t>{0});
    ASSERT_EQ(BeginStream(6000, 500), 0u);
    ASSERT_EQ(Write({PacketMarker, CMD_START_STREAM}), 0u);
  }
};

TEST_F(DeviceHostTest, ClosingOneHandleLeavesTheOthersOnTheirOwnPipes) {
  sim::SimulatedCard &card = AddCard(2);
  ASSERT_TRUE(OpenPipes(card));
  // GET_INFO belongs to PIPE00: a handle on another pipe is refused by the
  // driver, which shows which file a handle reached.
  struct Case {
    int pipe;
    uint32_t info;
  };
  const Case open_pipes[] = {{0, 0}, {2, kErrorInvalidFunction}};
  for (const Case &c : open_pipes) EXPECT_EQ(Info(pipes_[c.pipe]), c.info) << "pipe " << c.pipe;

  Handle closed = pipes_[1];
  ASSERT_TRUE(platform_->CloseHandle(closed));
  pipes_[1] = nullptr;
  EXPECT_EQ(Info(closed), kErrorInvalidHandle);
  EXPECT_FALSE(platform_->CloseHandle(closed));
  EXPECT_EQ(platform_->LastError(), kErrorInvalidHandle);
  for (const Case &c : open_pipes) EXPECT_EQ(Info(pipes_[c.pipe]), c.info) << "pipe " << c.pipe;

  // A handle opened again is a new one; the closed one stays invalid.
  std::string path = card.path() + kPipeSeparator + kPipeNames[1];
  pipes_[1] = platform_->CreateFile(path.c_str(), kFileAttributeNormal);
  ASSERT_NE(pipes_[1], nullptr);
  EXPECT_NE(pipes_[1], closed);
  EXPECT_EQ(Info(closed), kErrorInvalidHandle);
  EXPECT_EQ(Info(pipes_[1]), kErrorInvalidFunction) << "PIPE01 answers no GET_INFO";
  EXPECT_EQ(Info(pipes_[0]), 0u);
}

// Whatever makes a quiet card's rules look at its buffer reads (a rule
// armed, the log switched on, the card gone without the driver hearing of
// it) is met by the very next buffer read.
TEST_F(DeviceHostTest, BufferReadsMeetEveryRuleArmedAfterThem) {
  sim::SimulatedCard *streaming = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartFreeStream(&streaming));
  sim::SimulatedCard &card = *streaming;
  std::vector<uint8_t> buffer;
  uint32_t returned = 0;
  ASSERT_EQ(ReadBuffer(&buffer, false, &returned), 0u);
  ASSERT_EQ(returned, 12000u);

  card.FailRequest(IOCTL_READ_BUFFER, kErrorGenFailure, 1, 0);
  EXPECT_EQ(ReadBuffer(&buffer), kErrorGenFailure);
  EXPECT_EQ(ReadBuffer(&buffer), 0u) << "the rule fired once";

  card.ShortenReply(IOCTL_READ_LAST_BUFFER, 10, 1, 0);
  EXPECT_EQ(ReadBuffer(&buffer, /*last=*/true, &returned), 0u);
  EXPECT_EQ(returned, 10u);
  EXPECT_EQ(ReadBuffer(&buffer, /*last=*/true, &returned), 0u);
  EXPECT_EQ(returned, 12000u);

  card.EnableLog(true);
  EXPECT_EQ(ReadBuffer(&buffer), 0u);
  ASSERT_EQ(card.requests().size(), 1u);
  EXPECT_EQ(card.requests()[0].code, IOCTL_READ_BUFFER);
  card.EnableLog(false);
  EXPECT_EQ(ReadBuffer(&buffer), 0u);
  EXPECT_EQ(card.requests().size(), 1u) << "the log is off again";

  // The card goes during a command, and the driver only sees it fail.
  card.FailTransfer(0, sim::UsbFault::kGoneError, 1, 0);
  EXPECT_NE(Write({PacketMarker, CMD_WRITE_PORT, 1}), 0u);
  EXPECT_EQ(ReadBuffer(&buffer), kErrorDeviceNotConnected);
  card.Replug();
  EXPECT_EQ(ReadBuffer(&buffer), kErrorDeviceNotConnected) << "a handle of the old plug";
}

// A trace started while a stream runs, and the stream handle's close, are
// met by the very next buffer read, however short its way to the driver.
TEST_F(DeviceHostTest, BufferReadsMeetATraceAndTheirHandlesClose) {
  struct Lines : TraceSink {
    void Line(const std::string &line) override { lines.push_back(line); }
    std::vector<std::string> lines;
  };
  sim::SimulatedCard *streaming = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartFreeStream(&streaming));
  sim::SimulatedCard &card = *streaming;
  std::vector<uint8_t> buffer;
  ASSERT_EQ(ReadBuffer(&buffer), 0u);

  auto trace = std::make_shared<Lines>();
  host_->SetTrace(trace);
  EXPECT_EQ(ReadBuffer(&buffer), 0u);
  ASSERT_EQ(trace->lines.size(), 1u);
  EXPECT_NE(trace->lines[0].find("IOCTL_READ_BUFFER"), std::string::npos) << trace->lines[0];
  host_->SetTrace(nullptr);
  EXPECT_EQ(ReadBuffer(&buffer), 0u);
  EXPECT_EQ(trace->lines.size(), 1u) << "the trace has ended";

  Handle closed = pipes_[2];
  ASSERT_TRUE(platform_->CloseHandle(closed));
  EXPECT_EQ(ReadBuffer(&buffer), kErrorInvalidHandle);
  // A new stream handle: the stream ended with the last one.
  std::string path = card.path() + kPipeSeparator + kPipeNames[2];
  pipes_[2] = platform_->CreateFile(path.c_str(), kFileAttributeNormal);
  ASSERT_NE(pipes_[2], nullptr);
  EXPECT_EQ(ReadBuffer(&buffer), kErrorNotStarted);
  uint32_t returned = 0;
  uint8_t out[16] = {};
  EXPECT_FALSE(platform_->DeviceIoControl(closed, IOCTL_READ_BUFFER, nullptr, 0, out, sizeof out,
                                          &returned));
  EXPECT_EQ(platform_->LastError(), kErrorInvalidHandle) << "the old handle stays invalid";
}

// Without a tap, a stream handle's requests take the host's shortest way to
// the driver: once the handle closes, they must not reach the driver (which
// goes when the card's last handle closes).
TEST_F(DeviceHostTest, UntappedStreamHandleStaysInvalidOnceClosed) {
  UseUntappedBus();
  sim::SimulatedCard *streaming = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartFreeStream(&streaming));
  std::vector<uint8_t> buffer;
  uint32_t returned = 0;
  ASSERT_EQ(ReadBuffer(&buffer, false, &returned), 0u);
  ASSERT_EQ(returned, 12000u);

  Handle closed = pipes_[2];
  ASSERT_TRUE(platform_->CloseHandle(closed));
  pipes_[2] = nullptr;
  uint8_t out[16] = {};
  auto read_closed = [&] {
    EXPECT_FALSE(platform_->DeviceIoControl(closed, IOCTL_READ_BUFFER, nullptr, 0, out,
                                            sizeof out, &returned));
    return platform_->LastError();
  };
  EXPECT_EQ(read_closed(), kErrorInvalidHandle) << "the card's driver is still open";
  ClosePipes();
  EXPECT_EQ(host_->open_drivers(), 0u);
  EXPECT_EQ(read_closed(), kErrorInvalidHandle) << "the card's driver has gone";
}

// The count of a request that goes straight to the driver: what it
// answered, 0 when it failed (whatever the caller's count held before), and
// no count at all when the caller asks for none; on either kind of bus.
TEST_F(DeviceHostTest, StraightRequestsCountWhatTheDriverAnswered) {
  for (bool untapped : {false, true}) {
    SCOPED_TRACE(untapped ? "untapped bus" : "simulated card's bus");
    if (untapped) {
      ClosePipes();
      UseUntappedBus();
    }
    sim::SimulatedCard *streaming = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartFreeStream(&streaming));
    std::vector<uint8_t> buffer(12000);
    // A buffer read on `pipe` into `size` bytes: 0 or the error it failed with.
    auto read = [&](int pipe, uint32_t size, uint32_t *count) -> uint32_t {
      return platform_->DeviceIoControl(pipes_[pipe], IOCTL_READ_BUFFER, nullptr, 0,
                                        buffer.data(), size, count)
                 ? 0
                 : platform_->LastError();
    };
    uint32_t returned = 777;
    EXPECT_EQ(read(2, 100, &returned), kErrorInsufficientBuffer);
    EXPECT_EQ(returned, 0u) << "a failed request returns no bytes";
    EXPECT_EQ(read(2, 12000, nullptr), 0u);
    returned = 777;
    EXPECT_EQ(read(2, 12000, &returned), 0u);
    EXPECT_EQ(returned, 12000u);
    returned = 777;
    EXPECT_EQ(read(0, 12000, &returned), kErrorInvalidFunction) << "buffers come from PIPE02 alone";
    EXPECT_EQ(returned, 0u);
  }
}

}  // namespace
}  // namespace kvq::testing
