// Fetching sample buffers while an acquisition runs, on the simulated card
// and the virtual clock.
#include "acquisition/buffers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "acquisition/acquisition.h"
#include "acquisition/parameters.h"
#include "device/discovery.h"
#include "protocol/driver_interface.h"
#include "maintenance/identity.h"
#include "support/platform_tap.h"
#include "support/sim_fixture.h"

namespace kvq {
namespace {

using testing::PlatformTap;

// CardRecord is byte-packed: its fields are compared as copies (uint32_t{...}),
// since gtest would bind them to references, and those may be misaligned.
constexpr uint32_t kBufferLength = 16384;
// Two bytes make a sample, so 16384 samples take 32768 bytes.
constexpr uint32_t kBufferBytes = 2 * kBufferLength;
// The test buffer is 64 bytes longer than one transfer, 32832 in all. A write past the requested
// size lands in this tail and changes the fill value, which GuardIntact looks for.
constexpr size_t kGuardBytes = 64;
constexpr uint8_t kGuard = 0xEE;

// Selects which of the two fetch functions a test body runs, so that one body can hold both to the
// same rules.
enum class Call { kGetBuf, kGetLastBuf };

const char *CallName(Call call) { return call == Call::kGetBuf ? "GetBuf" : "GetLastBuf"; }

// A running acquisition of the counter signal, 16384-sample buffers.
class BufferTest : public testing::SimTest {
 protected:
  // The library is rebuilt on the tap, which stands in front of the fixture's simulated platform.
  // That is how tests can inspect the platform calls a fetch makes.
  BufferTest() : tap_(std::make_unique<PlatformTap>(*platform_)) {
    lib_ = std::make_unique<Library>(*tap_);
    buffer_.assign(kBufferBytes + kGuardBytes, kGuard);
  }

  // Brings a new card to the running state the fetch tests begin from. It returns void because
  // ASSERT_EQ leaves a function by a plain return.
  void Start(int generation = 2) {
    sim::CardSettings settings;
    settings.generation = generation;
    settings.signal = sim::Signal::kCounter;
    card_ = &AddCard(settings);
    card_->ReadyAtPoll(1);
    ASSERT_EQ(OpenCard(*lib_), ResOk);
    ClosePipes(*lib_);
    record_ = CardRecord{};
    record_.MaxPacketSize = 512;
    record_.Link.HighSpeed = 1;
    record_.FrameLength = 1;
    record_.PacketSize = 512;
    record_.BufferLength = kBufferLength;
    // The rate follows the generation: 6,000,000 for generation 2 and 500,000 for the other.
    record_.SamplingFrequency = generation == 2 ? 6000000.0 : 500000.0;
    ASSERT_EQ(SetParameters(*lib_, &record_), ResOk);
    ASSERT_EQ(StartAcquisition(*lib_, &record_), ResOk);
    // Opening, programming and starting leave entries in the card's log and the tap. Both are
    // emptied here, so the counts in the tests cover only what comes after Start.
    card_->ClearLog();
    tap_->Reset();
  }

  // Neither function is given a length. The size has to come from the BufferLength programmed in
  // Start, and buffer_ must hold at least that many samples.
  ResultCode Fetch(Call call) {
    return call == Call::kGetBuf ? GetBuf(*lib_, buffer_.data()) : GetLastBuf(*lib_, buffer_.data());
  }
  // Gives the control code that belongs to a fetch, both for checking the request sent and for
  // aiming a simulated failure at it.
  static uint32_t Code(Call call) {
    return call == Call::kGetBuf ? IOCTL_READ_BUFFER : IOCTL_READ_LAST_BUFFER;
  }
  // Samples are stored low byte first: the bytes 0xFF, 0x3F read as 0x3FFF, which is 16383.
  uint16_t Sample(size_t i) const {
    return static_cast<uint16_t>(buffer_[2 * i] | buffer_[2 * i + 1] << 8);
  }
  bool GuardIntact() const {
    for (size_t i = kBufferBytes; i < buffer_.size(); ++i) {
      if (buffer_[i] != kGuard) return false;
    }
    return true;
  }
  void ExpectRunning() {
    EXPECT_TRUE(state().Acquiring);
    EXPECT_TRUE(state().CardFound);
    EXPECT_TRUE(state().PipesOpen);
  }

  std::unique_ptr<PlatformTap> tap_;
  // Not owned here. It stays null until Start adds the card, so a test has to call Start before
  // using it.
  sim::SimulatedCard *card_ = nullptr;
  CardRecord record_{};
  std::vector<uint8_t> buffer_;
};

TEST_F(BufferTest, WithoutARunningAcquisitionNothingIsSent) {
  Start();
  // Stopping a run that did start leaves a card that is open and programmed, so the missing
  // acquisition is what the refusals rest on.
  ASSERT_EQ(StopAcquisition(*lib_, &record_), ResOk);
  card_->ClearLog();
  tap_->Reset();

  for (Call call : {Call::kGetBuf, Call::kGetLastBuf}) {
    SCOPED_TRACE(CallName(call));
    EXPECT_EQ(Fetch(call), ResTransferNotStarted);
  }
  // CardFound plays no part: a card that is gone still answers 7 here.
  state().CardFound = false;
  EXPECT_EQ(Fetch(Call::kGetBuf), ResTransferNotStarted);

  // Covers all three fetches above: neither the card nor the platform saw a call.
  EXPECT_TRUE(card_->requests().empty());
  EXPECT_EQ(tap_->platform_calls(), 0);
}

// The driver writes straight into the client's memory: one request, the
// client's buffer as its output, exactly BufferBytes asked for, and no other
// call to the platform.
TEST_F(BufferTest, OneRequestIntoTheClientsOwnBuffer) {
  Start();
  for (Call call : {Call::kGetBuf, Call::kGetLastBuf}) {
    SCOPED_TRACE(CallName(call));
    // The tap is emptied on each pass, so it shows one call per fetch. The card's log is not,
    // which is why it holds two requests after the loop.
    tap_->Reset();

    ASSERT_EQ(Fetch(call), ResOk);

    EXPECT_EQ(tap_->platform_calls(), 1);
    ASSERT_EQ(tap_->calls().size(), 1u);
    const PlatformTap::Call &c = tap_->calls()[0];
    EXPECT_EQ(c.code, Code(call));
    EXPECT_EQ(c.handle, state().PipeHandles[kStreamPipe]);
    EXPECT_EQ(c.in, nullptr);
    EXPECT_EQ(c.in_size, 0u);
    EXPECT_EQ(c.out, static_cast<void *>(buffer_.data()));
    EXPECT_EQ(c.out_size, kBufferBytes);
    // The whole buffer holds the counter signal, up to its last sample.
    EXPECT_EQ(Sample(kBufferLength - 1), static_cast<uint16_t>(Sample(0) + kBufferLength - 1));
    EXPECT_TRUE(GuardIntact());
    ExpectRunning();
  }
  EXPECT_EQ(card_->requests().size(), 2u);
  EXPECT_EQ(card_->requests()[0].pipe, "PIPE02");
}

class BufferEachGenerationTest : public BufferTest, public ::testing::WithParamInterface<int> {};

TEST_P(BufferEachGenerationTest, ConsecutiveBuffersCarryTheCounterOnceAndInOrder) {
  Start(GetParam());
  // Carried across buffers, so a sample lost or repeated between two fetches shows up as well.
  // Four buffers of 16384 samples make 65536, so each 16-bit value is expected exactly once; the
  // second buffer starts at 16384.
  uint16_t expected = 0;
  for (int b = 0; b < 4; ++b) {
    ASSERT_EQ(Fetch(Call::kGetBuf), ResOk);
    for (uint32_t i = 0; i < kBufferLength; ++i, ++expected) {
      // ASSERT stops at the first wrong sample; after one slip, the rest of the buffer would
      // probably fail too.
      ASSERT_EQ(Sample(i), expected) << "buffer " << b << " sample " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Generations, BufferEachGenerationTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int> &p) {
                           // Names the cases Generation1 and Generation2; gtest would otherwise
                           // number them from 0.
                           return "Generation" + std::to_string(p.param);
                         });

TEST_F(BufferTest, ATransferOfTheWrongSizeAnswersThreeAndKeepsRunning) {
  Start();
  for (Call call : {Call::kGetBuf, Call::kGetLastBuf}) {
    SCOPED_TRACE(CallName(call));
    // One sample short: 32766 bytes arrive where 32768 were asked for.
    card_->ShortenReply(Code(call), kBufferBytes - 2);

    EXPECT_EQ(Fetch(call), ResUnknownCode);
    ExpectRunning();
    // The same fetch succeeds next time, so a wrong size costs one buffer and not the acquisition.
    EXPECT_EQ(Fetch(call), ResOk);
  }
}

// One row of the table: the error the driver's request fails with, the result the client must get,
// and whether the acquisition ends with it.
struct DriverError {
  Call call;
  uint32_t error;
  ResultCode result;
  bool fatal;
  // gtest finds this by argument-dependent lookup and uses it to describe a failing case; without
  // it the struct would be printed as raw bytes.
  friend void PrintTo(const DriverError &c, std::ostream *os) {
    *os << CallName(c.call) << " failed with " << c.error;
  }
};

class BufferDriverErrorTest : public BufferTest,
                              public ::testing::WithParamInterface<DriverError> {};

TEST_P(BufferDriverErrorTest, PassesTheDriversConditionsOrEndsTheAcquisition) {
  const DriverError &c = GetParam();
  Start();
  // Armed after Start, so the setup runs undisturbed and the fetch below meets the error.
  card_->FailRequest(Code(c.call), c.error);

  EXPECT_EQ(Fetch(c.call), c.result);

  // Nothing more is asked of the driver to find out why.
  EXPECT_EQ(card_->requests().size(), 1u);
  // A fatal error clears all three state flags and closes every handle on the card. Any other
  // error leaves the run as it was, and the next fetch succeeds.
  if (c.fatal) {
    EXPECT_FALSE(state().Acquiring);
    EXPECT_FALSE(state().CardFound);
    EXPECT_FALSE(state().PipesOpen);
    EXPECT_EQ(card_->open_handles(), 0);
  } else {
    ExpectRunning();
    EXPECT_EQ(Fetch(c.call), ResOk);
  }
  ExpectInvariants();
}

// Rows with higher bits set expect the result of their low byte: 0x107 goes with 7, 0x30C with 12
// and 0x111 with 17. A low byte of zero, as in 0x100, is still a failure and a fatal one. The two
// calls differ on 12: GetBuf reports an overwritten buffer and goes on, while GetLastBuf treats it
// as a removed card.
INSTANTIATE_TEST_SUITE_P(
    Table, BufferDriverErrorTest,
    ::testing::Values(DriverError{Call::kGetBuf, 7, ResTransferNotStarted, false},
                      DriverError{Call::kGetBuf, 0x107, ResTransferNotStarted, false},
                      DriverError{Call::kGetBuf, 12, ResBufferOverwritten, false},
                      DriverError{Call::kGetBuf, 0x30C, ResBufferOverwritten, false},
                      DriverError{Call::kGetBuf, 17, ResBufferNotReady, false},
                      DriverError{Call::kGetBuf, 0x111, ResBufferNotReady, false},
                      DriverError{Call::kGetBuf, kErrorGenFailure, ResCardRemoved, true},
                      DriverError{Call::kGetBuf, kErrorDeviceNotConnected, ResCardRemoved, true},
                      DriverError{Call::kGetBuf, kErrorInvalidHandle, ResCardRemoved, true},
                      DriverError{Call::kGetBuf, 0x100, ResCardRemoved, true},
                      DriverError{Call::kGetLastBuf, 7, ResTransferNotStarted, false},
                      DriverError{Call::kGetLastBuf, 0x107, ResTransferNotStarted, false},
                      DriverError{Call::kGetLastBuf, 17, ResBufferNotReady, false},
                      DriverError{Call::kGetLastBuf, 12, ResCardRemoved, true},
                      DriverError{Call::kGetLastBuf, 0x10C, ResCardRemoved, true},
                      DriverError{Call::kGetLastBuf, kErrorGenFailure, ResCardRemoved, true}),
    [](const ::testing::TestParamInfo<DriverError> &p) {
      // Errors appear in decimal, so 0x107 gives GetBuf_263. Test names must be unique, so a call
      // and error pair may stand in the table only once.
      return std::string(CallName(p.param.call)) + "_" + std::to_string(p.param.error);
    });

// After a fatal transfer the card must be located again: the buffer request
// and the stop are refused without touching it, and InitCard finds it anew.
TEST_F(BufferTest, AfterAFatalTransferTheCardIsLocatedAnew) {
  Start();
  card_->FailRequest(IOCTL_READ_BUFFER, kErrorDeviceNotConnected);
  ASSERT_EQ(Fetch(Call::kGetBuf), ResCardRemoved);
  // Drops the failed request from the log, so the emptiness check below speaks only for the four
  // refused calls.
  card_->ClearLog();

  EXPECT_EQ(Fetch(Call::kGetBuf), ResTransferNotStarted);
  EXPECT_EQ(Fetch(Call::kGetLastBuf), ResTransferNotStarted);
  EXPECT_EQ(StopAcquisition(*lib_, &record_), ResNotConnected);
  EXPECT_EQ(StartAcquisition(*lib_, &record_), ResNotConnected);
  EXPECT_TRUE(card_->requests().empty());
  // Wiping the old path means the comparison below can pass only if InitCard writes the path
  // again.
  std::memset(state().DevicePath, 0, sizeof state().DevicePath);

  CardRecord fresh{};
  EXPECT_EQ(InitCard(*lib_, &fresh), ResOk);

  EXPECT_TRUE(state().CardFound);
  EXPECT_EQ(std::string(state().DevicePath), card_->path());
  EXPECT_EQ(uint32_t{fresh.SerialNumber}, card_->serial());
  ExpectInvariants();
}

// The driver's overrun through its real ring: 12 once, then reading resumes.
TEST_F(BufferTest, RingOverrunIsReportedOnceThenReadingResumes) {
  Start();
  ASSERT_EQ(Fetch(Call::kGetBuf), ResOk);
  // No fetch happens while the clock moves, so the ring overruns with nobody reading.
  clock_.Advance(uint64_t{60} * 1000 * 1000);  // far more than the ring holds

  EXPECT_EQ(Fetch(Call::kGetBuf), ResBufferOverwritten);
  ExpectRunning();
  EXPECT_EQ(Fetch(Call::kGetBuf), ResOk);
  EXPECT_EQ(Fetch(Call::kGetBuf), ResOk);
  ExpectRunning();
}

}  // namespace
}  // namespace kvq
