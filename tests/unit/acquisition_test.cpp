// Starting and stopping the acquisition, the ready wait and the tick timer,
// on the simulated card and the virtual clock.
#include "acquisition/acquisition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "acquisition/buffers.h"
#include "acquisition/parameters.h"
#include "abi/attach_detach.h"
#include "device/discovery.h"
#include "protocol/driver_interface.h"
#include "protocol/firmware_protocol.h"
#include "support/platform_tap.h"
#include "support/sim_fixture.h"

namespace kvq {
namespace {

using testing::PlatformTap;

// CardRecord is byte-packed: its fields are compared as copies (uint32_t{...}),
// since gtest would bind them to references, and those may be misaligned.
constexpr uint32_t kSentinel = 0xA5A5A5A5;

// Reads a little-endian word, so the bytes 00 00 02 00 give 131072. Each byte is widened to
// unsigned before its shift, and at() throws on a block that is too short instead of reading past
// its end.
uint32_t WordAt(const std::vector<uint8_t> &bytes, size_t offset) {
  return uint32_t{bytes.at(offset)} | uint32_t{bytes.at(offset + 1)} << 8 |
         uint32_t{bytes.at(offset + 2)} << 16 | uint32_t{bytes.at(offset + 3)} << 24;
}

// The inverse of WordAt: 0x11223344 is stored as 44 33 22 11. The caller must provide room for
// four bytes.
void PutWord(uint8_t *bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Tests fill the counters with kSentinel before a call, so a field the library left alone can be
// told from one it set to zero or to a count.
void SetCounters(CardRecord &record, uint32_t value) {
  record.CardCount1 = record.DriverCount1 = record.CardCount2 = record.DriverCount2 = value;
}

// Supplies the suffix of each parameterized test's name, so a case's name has to be unique in its
// table and made of letters, digits or underscores.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case> &p) {
  return p.param.name;
}

const std::vector<uint8_t> kStartCommand = {PacketMarker, CMD_START_STREAM};
const std::vector<uint8_t> kStopCommand = {PacketMarker, CMD_STOP};
const std::vector<uint8_t> kFinishCommand = {PacketMarker, CMD_FINISH};

// A card located and programmed for 512-sample packets and 65536-sample
// buffers, which both generations accept; the logs start empty.
class AcquisitionTest : public testing::SimTest {
 protected:
  // The library is built on the tap instead of on platform_ directly, so its driver calls can be
  // inspected, and their answers altered, on the way through.
  AcquisitionTest() : tap_(std::make_unique<PlatformTap>(*platform_)) {
    lib_ = std::make_unique<Library>(*tap_);
  }

  // Leaves a located, programmed and idle card with closed pipes, so that a start has to open them
  // itself. Fatal checks here end only this helper, not the calling test.
  void Program(int generation) {
    card_ = &AddCard(generation);
    ASSERT_EQ(OpenCard(*lib_), ResOk);
    ClosePipes(*lib_);
    record_ = CardRecord{};
    record_.MaxPacketSize = 512;
    record_.Link.HighSpeed = 1;
    record_.FrameLength = 1;
    record_.PacketSize = 512;
    record_.BufferLength = 65536;
    // The rate sets how long a buffer takes: 65536 samples last about 655 ms at 100 kHz and about
    // 11 ms at 6 MHz. The waits in the counter test are chosen to match.
    record_.SamplingFrequency = generation == 2 ? 6000000.0 : 100000.0;
    ASSERT_EQ(SetParameters(*lib_, &record_), ResOk);
    // Done after the parameters are set, so that whatever differs from kSentinel later was written
    // by the call under test.
    SetCounters(record_, kSentinel);
    // Only a second-generation start polls for readiness; this lets it succeed at its first poll
    // unless a test sets something else.
    if (generation == 2) card_->ReadyAtPoll(1);
    // Last, so that the requests of the setup do not appear in the sequences the tests compare.
    ClearLogs();
  }

  // The card and the tap keep separate logs; clearing just one would leave the two views out of
  // step.
  void ClearLogs() {
    card_->ClearLog();
    tap_->Reset();
  }

  std::vector<uint32_t> SentCodes() const {
    std::vector<uint32_t> codes;
    for (const sim::Request &r : card_->requests()) codes.push_back(r.code);
    return codes;
  }
  // The comparison adds 1 for a matching request and 0 otherwise.
  int CountSent(uint32_t code) const {
    int n = 0;
    for (const sim::Request &r : card_->requests()) n += r.code == code;
    return n;
  }
  // Returns null when no such request was sent, so callers assert first. The pointer leads into
  // the card's log and is to be used before that log is cleared or added to.
  const sim::Request *LastSent(uint32_t code) const {
    const sim::Request *last = nullptr;
    for (const sim::Request &r : card_->requests()) {
      if (r.code == code) last = &r;
    }
    return last;
  }
  // Whole milliseconds, rounded down, on the virtual clock. The tests can therefore demand exact
  // durations.
  uint64_t ElapsedMillisSince(uint64_t start_micros) { return (clock_.NowMicros() - start_micros) / 1000; }

  // The three flags vary separately: a finished stop leaves true, false, false, whereas a start
  // that timed out leaves true, false, true because its pipes stay open.
  void ExpectFlags(bool card_found, bool acquiring, bool pipes_open) {
    EXPECT_EQ(state().CardFound, card_found);
    EXPECT_EQ(state().Acquiring, acquiring);
    EXPECT_EQ(state().PipesOpen, pipes_open);
  }

  std::unique_ptr<PlatformTap> tap_;
  sim::SimulatedCard *card_ = nullptr;
  CardRecord record_{};
};

// --- Start ---

TEST_F(AcquisitionTest, FirstGenerationStartsAfterItsSettlingTime) {
  Program(1);
  const uint64_t before = clock_.NowMicros();

  ASSERT_EQ(StartAcquisition(*lib_, &record_), ResOk);

  // The clock moves only when simulated code or a test advances it, so the settling time is
  // exactly 300 ms and not merely at least that.
  EXPECT_EQ(ElapsedMillisSince(before), 300u);
  // The prepare command takes a write and a read, then the stream begins, and the start command is
  // a write alone. No ready poll appears, unlike in the second generation's sequence.
  EXPECT_EQ(SentCodes(), (std::vector<uint32_t>{IOCTL_WRITE_COMMAND, IOCTL_READ_REPLY,
                                                IOCTL_STREAM_BEGIN, IOCTL_WRITE_COMMAND}));
  ASSERT_GE(card_->commands().size(), 2u);
  EXPECT_EQ(card_->commands().front(),
            (std::vector<uint8_t>{PacketMarker, CMD_PREPARE_START}));
  EXPECT_EQ(card_->commands().back(), kStartCommand);
  EXPECT_TRUE(card_->streaming());
  ExpectFlags(true, true, true);
  // Program left kSentinel in the counters, so these zeros were written by the start.
  EXPECT_EQ(uint32_t{record_.CardCount1}, 0u);
  EXPECT_EQ(uint32_t{record_.DriverCount1}, 0u);
  EXPECT_EQ(uint32_t{record_.CardCount2}, 0u);
  EXPECT_EQ(uint32_t{record_.DriverCount2}, 0u);
  ExpectInvariants();
}

// The start command gets no reply: it is written on the command pipe with
// two bytes in and the 64-byte buffer out, and nothing is read after it.
TEST_F(AcquisitionTest, StartCommandIsWrittenWithoutReadingAReply) {
  Program(2);
  ASSERT_EQ(StartAcquisition(*lib_, &record_), ResOk);

  ASSERT_FALSE(tap_->calls().empty());
  // The tap shows the call as the library made it, with handle, sizes and buffer address; the
  // card's log below shows what arrived, with pipe name and bytes. The test needs both views.
  const PlatformTap::Call &last = tap_->calls().back();
  EXPECT_EQ(last.code, IOCTL_WRITE_COMMAND);
  EXPECT_EQ(last.handle, state().PipeHandles[kCommandPipe]);
  EXPECT_EQ(last.in_size, 2u);
  EXPECT_EQ(last.out, static_cast<void *>(state().CommandBuffer));
  EXPECT_EQ(last.out_size, 64u);
  EXPECT_EQ(card_->requests().back().pipe, "PIPE00");
  EXPECT_EQ(card_->requests().back().input, kStartCommand);
  EXPECT_TRUE(card_->streaming());
}

class EachGenerationTest : public AcquisitionTest, public ::testing::WithParamInterface<int> {};

// The geometry has to reach the driver in the stream-begin block, so the words are read back from
// the request's raw bytes at their offsets and not from the library's own structure alone.
TEST_P(EachGenerationTest, StreamBlockCarriesTheBufferGeometry) {
  Program(GetParam());
  ASSERT_EQ(StartAcquisition(*lib_, &record_), ResOk);

  const sim::Request *begin = LastSent(IOCTL_STREAM_BEGIN);
  ASSERT_NE(begin, nullptr);
  EXPECT_EQ(begin->pipe, "PIPE02");
  ASSERT_EQ(begin->input.size(), 28u);
  EXPECT_EQ(WordAt(begin->input, 4), 65536u);   // BufferSamples
  // 65536 samples of two bytes each make 131072 bytes.
  EXPECT_EQ(WordAt(begin->input, 8), 131072u);  // BufferBytes
  EXPECT_EQ(WordAt(begin->input, 12), 512u);    // PacketSamples
  EXPECT_EQ(state().StreamBlock.BufferBytes, 131072u);
}

// The card sends whole packets: however the stop falls inside a packet, the
// driver has received exactly the packets the card counts as sent.
TEST_P(EachGenerationTest, StopCountersAgreeWhereverTheStopFallsInAPacket) {
  Program(GetParam());
  std::vector<int16_t> buffer(65536);
  // One card goes through five start and stop rounds, each shifting the stop by a different part
  // of a packet, so state left over from a round would show up in the next.
  for (uint64_t tail_micros : {0u, 1u, 37u, 2501u, 9999u}) {
    SCOPED_TRACE(tail_micros);
    ASSERT_EQ(StartAcquisition(*lib_, &record_), ResOk);
    // At 100 kHz, 700 ms cover one 655 ms buffer; at 6 MHz, 25 ms cover two of about 11 ms.
    clock_.Advance((GetParam() == 1 ? 700'000 : 25'000) + tail_micros);  // a buffer or two
    ResultCode fetched = GetBuf(*lib_, buffer.data());
    // Whether a full buffer is waiting depends on the timing of the round; both answers are fine,
    // as only the counters matter here.
    EXPECT_TRUE(fetched == ResOk || fetched == ResBufferNotReady) << fetched;
    // Moves the stop once more after the fetch, so that it does not coincide with the moment the
    // buffer was requested.
    clock_.Advance(tail_micros);
    SetCounters(record_, kSentinel);
    ASSERT_EQ(StopAcquisition(*lib_, &record_), ResOk);
    // Without this, two zero counters would satisfy the equality below.
    EXPECT_NE(uint32_t{record_.CardCount1}, 0u);
    EXPECT_EQ(uint32_t{record_.DriverCount1}, uint32_t{record_.CardCount1});
    EXPECT_EQ(uint32_t{record_.CardCount2}, 0u);
    EXPECT_EQ(uint32_t{record_.DriverCount2}, 0u);
    // Sets readiness anew for the start of the next round.
    if (GetParam() == 2) card_->ReadyAtPoll(1);
  }
}

TEST_F(AcquisitionTest, StartIsRefusedWithoutACardWhileRunningAndForChangedParameters) {
  Program(2);
  ASSERT_EQ(StartAcquisition(*lib_, &record_), ResOk);
  SetCounters(record_, kSentinel);
  ClearLogs();

  // Refused because an acquisition is running. The stop that follows succeeds, which shows that
  // the refused start did not disturb it.
  EXPECT_EQ(StartAcquisition(*lib_, &record_), ResTransferStarted);
  ASSERT_EQ(StopAcquisition(*lib_, &record_), ResOk);
  SetCounters(record_, kSentinel);
  ClearLogs();

  // Works on a copy so that record_ still holds the accepted parameters; one doubled field is
  // enough for the refusal.
  CardRecord changed = record_;
  changed.BufferRate *= 2;
  EXPECT_EQ(StartAcquisition(*lib_, &changed), ResParametersChanged);
  EXPECT_EQ(uint32_t{changed.CardCount1}, kSentinel);

  // Set by hand while the record is still valid, so the missing card is the only reason left for
  // refusing.
  state().CardFound = false;
  EXPECT_EQ(StartAcquisition(*lib_, &record_), ResNotConnected);

  // The logs were last cleared after the stop, so this covers both the changed parameters and the
  // missing card: neither refusal reached the card or touched the counters.
  EXPECT_TRUE(card_->requests().empty());
  EXPECT_EQ(uint32_t{record_.CardCount1}, kSentinel);
  EXPECT_EQ(uint32_t{record_.DriverCount2}, kSentinel);
  ExpectFlags(false, false, false);
}

// One failure during a start and the state it must leave. The later the failing step, the more has
// already happened: counters are cleared once the pipes are open, and the acquisition counts as
// running once the start command is attempted.
struct StartFault {
  const char *name;
  std::function<void(sim::SimulatedCard &)> inject;
  ResultCode result;
  bool counters_cleared;
  bool acquiring;
  bool pipes_open;
  bool card_found;
  // The requests in order, including the one that failed, since the card logs it too.
  std::vector<uint32_t> sent;
  // googletest finds this by argument lookup and prints the case's name instead of the raw bytes
  // of the structure.
  friend void PrintTo(const StartFault &c, std::ostream *os) { *os << c.name; }
};

class StartFaultTest : public AcquisitionTest, public ::testing::WithParamInterface<StartFault> {};

TEST_P(StartFaultTest, AnswersAndLeavesTheStateAsTheTableSays) {
  const StartFault &c = GetParam();
  Program(2);
  // Injected after Program, so the fault meets the requests of the start and not those of the
  // setup.
  c.inject(*card_);

  EXPECT_EQ(StartAcquisition(*lib_, &record_), c.result);

  // One card counter and one driver counter stand for the four. When nothing was cleared they
  // still hold kSentinel, which makes the left side false.
  EXPECT_EQ(record_.CardCount1 == 0 && record_.DriverCount2 == 0, c.counters_cleared);
  ExpectFlags(c.card_found, c.acquiring, c.pipes_open);
  EXPECT_EQ(SentCodes(), c.sent);
  ExpectInvariants();
}

// The full second-generation sequence with a single ready poll. The cases whose start command
// fails share it, because the failing write is its last request.
const std::vector<uint32_t> kThroughStartCommand = {IOCTL_WRITE_COMMAND, IOCTL_READ_REPLY,
                                                    IOCTL_STREAM_BEGIN, IOCTL_GET_READY,
                                                    IOCTL_WRITE_COMMAND};

INSTANTIATE_TEST_SUITE_P(
    Table, StartFaultTest,
    ::testing::Values(
        StartFault{"PipeFailsToOpen",
                   [](sim::SimulatedCard &card) { card.FailOpen("PIPE01", kErrorGenFailure); },
                   ResCardRemoved, false, false, false, false, {}},
        StartFault{"PrepareRefusedByTheCard",
                   [](sim::SimulatedCard &card) { card.ForceStatus(CMD_PREPARE_START, 200); },
                   200, true, false, true, true, {IOCTL_WRITE_COMMAND, IOCTL_READ_REPLY}},
        StartFault{"PrepareExchangeFails",
                   [](sim::SimulatedCard &card) {
                     card.FailRequest(IOCTL_READ_REPLY, kErrorGenFailure);
                   },
                   ResIoError, true, false, true, true, {IOCTL_WRITE_COMMAND, IOCTL_READ_REPLY}},
        StartFault{"StreamBeginFails",
                   [](sim::SimulatedCard &card) {
                     // Fails at the same step as the next case; only the error code differs. A
                     // general failure becomes ResIoError, an invalid handle ResOtherProcess, and
                     // both leave the link up.
                     card.FailRequest(IOCTL_STREAM_BEGIN, kErrorGenFailure);
                   },
                   ResIoError, true, false, true, true,
                   {IOCTL_WRITE_COMMAND, IOCTL_READ_REPLY, IOCTL_STREAM_BEGIN}},
        StartFault{"StreamBeginFailsWithAnInvalidHandle",
                   [](sim::SimulatedCard &card) {
                     card.FailRequest(IOCTL_STREAM_BEGIN, kErrorInvalidHandle);
                   },
                   ResOtherProcess, true, false, true, true,
                   {IOCTL_WRITE_COMMAND, IOCTL_READ_REPLY, IOCTL_STREAM_BEGIN}},
        StartFault{"StartCommandWriteFails",
                   [](sim::SimulatedCard &card) {
                     // Skipping one write lets the prepare command through, so the failure hits
                     // the start command. By then the library regards the acquisition as running,
                     // hence the acquiring flag is true despite the error.
                     card.FailRequest(IOCTL_WRITE_COMMAND, kErrorGenFailure, 1, /*skip=*/1);
                   },
                   ResIoError, true, true, true, true, kThroughStartCommand},
        StartFault{"StartCommandWriteFailsWithAnInvalidHandle",
                   [](sim::SimulatedCard &card) {
                     card.FailRequest(IOCTL_WRITE_COMMAND, kErrorInvalidHandle, 1, /*skip=*/1);
                   },
                   ResOtherProcess, true, true, true, true, kThroughStartCommand}),
    CaseName<StartFault>);

// A start whose final write failed is running: a second start is refused and
// the stop ends it as usual.
TEST_F(AcquisitionTest, StartWhoseCommandWriteFailedIsStoppedAsUsual) {
  Program(2);
  card_->FailRequest(IOCTL_WRITE_COMMAND, kErrorGenFailure, 1, /*skip=*/1);
  ASSERT_EQ(StartAcquisition(*lib_, &record_), ResIoError);
  // The error from the first attempt does not make the library idle; the caller has to stop before
  // starting again.
  EXPECT_EQ(StartAcquisition(*lib_, &record_), ResTransferStarted);
  ClearLogs();

  EXPECT_EQ(StopAcquisition(*lib_, &record_), ResOk);

  // Fatal on a wrong count, since the next lines index both commands.
  ASSERT_EQ(card_->commands().size(), 2u);
  EXPECT_EQ(card_->commands()[0], kStopCommand);
  EXPECT_EQ(card_->commands()[1], kFinishCommand);
  ExpectFlags(true, false, false);
  ExpectInvariants();
}

// --- Ready wait ---

TEST_F(AcquisitionTest, ReadyAtTheFirstPollStartsAfterTenMilliseconds) {
  Program(2);
  const uint64_t before = clock_.NowMicros();

  ASSERT_EQ(StartAcquisition(*lib_, &record_), ResOk);

  // One 10 ms pause comes before the first poll, so even a card that is ready at once costs that
  // much.
  EXPECT_EQ(ElapsedMillisSince(before), 10u);
  EXPECT_EQ(SentCodes(), kThroughStartCommand);
  const sim::Request *poll = LastSent(IOCTL_GET_READY);
  ASSERT_NE(poll, nullptr);
  EXPECT_EQ(poll->pipe, "PIPE00");
  ASSERT_EQ(poll->input.size(), 8u);
  EXPECT_EQ(poll->input[0], 0u);  // ReadyByte
  EXPECT_EQ(card_->commands().back(), kStartCommand);
  ExpectFlags(true, true, true);
}

struct ReadyCase {
  const char *name;
  std::function<void(sim::SimulatedCard &)> readiness;
  // Places the 32-bit millisecond count this far before its wrap; 1000 makes it wrap halfway
  // through a full 2000 ms wait.
  uint64_t wrap_in_millis;  // 0: the tick count does not wrap during the wait
  ResultCode result;
  uint64_t elapsed_millis;
  // With a poll after each 10 ms pause this is the elapsed time divided by ten: 1990 ms give 199
  // polls and the full 2000 ms give 200.
  int polls;
  friend void PrintTo(const ReadyCase &c, std::ostream *os) { *os << c.name; }
};

class ReadyWaitTest : public AcquisitionTest, public ::testing::WithParamInterface<ReadyCase> {};

TEST_P(ReadyWaitTest, EndsReadyOrAtTheDeadline) {
  const ReadyCase &c = GetParam();
  Program(2);
  c.readiness(*card_);
  // For 1000 the clock is set to 4294966296 ms. This comes before the start time is taken,
  // otherwise the jump would count as elapsed time.
  if (c.wrap_in_millis != 0) clock_.SetMillis((uint64_t{1} << 32) - c.wrap_in_millis);
  const uint64_t before = clock_.NowMicros();

  EXPECT_EQ(StartAcquisition(*lib_, &record_), c.result);

  // Measured on the 64-bit microsecond clock, which does not wrap with the tick count and so
  // serves as an independent check.
  EXPECT_EQ(ElapsedMillisSince(before), c.elapsed_millis);
  EXPECT_EQ(CountSent(IOCTL_GET_READY), c.polls);
  if (c.result == ResOk) {
    ExpectFlags(true, true, true);
    EXPECT_EQ(card_->commands().back(), kStartCommand);
  } else {
    // Timed out: idle, but the card stays located and the pipes open; the
    // driver's stream is not ended and the card is not told to start.
    ExpectFlags(true, false, true);
    // The last request being a poll proves that nothing followed the timeout, neither a stream end
    // nor a start command.
    EXPECT_EQ(card_->requests().back().code, IOCTL_GET_READY);
    EXPECT_EQ(CountSent(IOCTL_STREAM_END), 0);
    EXPECT_NE(card_->commands().back(), kStartCommand);
  }
  ExpectInvariants();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadyWaitTest,
    ::testing::Values(
        ReadyCase{"NeverReady", [](sim::SimulatedCard &card) { card.NeverReady(); }, 0,
                  ResDriverFatal, 2000, 200},
        ReadyCase{"ReadyAtTheLastPollInTime",
                  [](sim::SimulatedCard &card) { card.ReadyAfterMillis(1990); }, 0, ResOk, 1990,
                  199},
        ReadyCase{"ReadyJustAfterTheDeadline",
                  [](sim::SimulatedCard &card) { card.ReadyAfterMillis(2000); }, 0,
                  ResDriverFatal, 2000, 200},
        ReadyCase{"ReadyAtPollFifty", [](sim::SimulatedCard &card) { card.ReadyAtPoll(50); }, 0,
                  ResOk, 500, 50},
        // The tick count passes from 4294967295 to 0 one second into the wait:
        // the wait neither ends there nor runs past its 2000 ms.
        ReadyCase{"NeverReadyAcrossTheTickWrap",
                  [](sim::SimulatedCard &card) { card.NeverReady(); }, 1000, ResDriverFatal, 2000,
                  200},
        ReadyCase{"ReadyAfterTheTickWrap",
                  [](sim::SimulatedCard &card) { card.ReadyAfterMillis(1500); }, 1000, ResOk,
                  1500, 150}),
    CaseName<ReadyCase>);

// A ready poll the driver fails (or answers short) means the card is gone:
// the pipes are closed and the card forgotten, then the recovery looks for it
// again and probes the driver, except after an invalid handle.
struct PollFault {
  const char *name;
  std::function<void(sim::SimulatedCard &)> inject;
  ResultCode result;
  // Tells whether the recovery ran and succeeded. It also predicts the open pipes and the single
  // information request that probes the driver.
  bool card_found_again;
  friend void PrintTo(const PollFault &c, std::ostream *os) { *os << c.name; }
};

class ReadyPollFaultTest : public AcquisitionTest,
                           public ::testing::WithParamInterface<PollFault> {};

TEST_P(ReadyPollFaultTest, DropsTheLinkAndAnswersTwoOrSix) {
  const PollFault &c = GetParam();
  Program(2);
  // Readiness is put off to the tenth poll so that the fault strikes while the library is still
  // waiting.
  card_->ReadyAtPoll(10);
  c.inject(*card_);

  EXPECT_EQ(StartAcquisition(*lib_, &record_), c.result);

  EXPECT_FALSE(state().Acquiring);
  EXPECT_EQ(state().CardFound, c.card_found_again);
  EXPECT_EQ(state().PipesOpen, c.card_found_again);
  // This request belongs to the recovery alone; an invalid handle skips the recovery, so none is
  // sent then.
  EXPECT_EQ(CountSent(IOCTL_GET_INFO), c.card_found_again ? 1 : 0);
  EXPECT_NE(card_->commands().back(), kStartCommand);
  EXPECT_EQ(CountSent(IOCTL_STREAM_END), 0);
  ExpectInvariants();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadyPollFaultTest,
    ::testing::Values(
        PollFault{"PollFails",
                  [](sim::SimulatedCard &card) {
                    // Three polls pass and the fourth fails, which shows that a failure is noticed
                    // in the middle of the wait as well as at its first poll.
                    card.FailRequest(IOCTL_GET_READY, kErrorDeviceNotConnected, 1, /*skip=*/3);
                  },
                  ResCardRemoved, true},
        PollFault{"PollAnswersShort",
                  [](sim::SimulatedCard &card) { card.ShortenReply(IOCTL_GET_READY, 4); },
                  ResCardRemoved, true},
        PollFault{"PollFailsWithAnInvalidHandle",
                  [](sim::SimulatedCard &card) {
                    card.FailRequest(IOCTL_GET_READY, kErrorInvalidHandle);
                  },
                  ResOtherProcess, false}),
    CaseName<PollFault>);

// Each poll sends back what the previous answer left in the block; the
// library sets only ReadyByte, and only before the first poll.
TEST_F(AcquisitionTest, PollsFollowEachOtherTenMillisecondsApart) {
  Program(2);
  card_->ReadyAtPoll(3);
  std::vector<uint64_t> poll_times;
  std::vector<std::vector<uint8_t>> answers;
  // The hook runs once an answer is in the output block and before the library sees it, so it can
  // both record and replace what the library receives.
  tap_->set_answer_hook([&](const PlatformTap::Call &call, uint32_t *) {
    if (call.code != IOCTL_GET_READY) return;
    poll_times.push_back(clock_.NowMicros() / 1000);
    auto *out = static_cast<uint8_t *>(call.out);
    if (answers.empty()) {
      // A driver that leaves its own bytes in the block, a not-ready value
      // other than 0 among them.
      const uint8_t busy[8] = {2, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
      std::copy(busy, busy + 8, out);
    }
    // Copied after the replacement above, so the list holds exactly the bytes the library got, and
    // these must come back as the next poll's input.
    answers.emplace_back(out, out + 8);
  });
  const uint64_t before = clock_.NowMicros() / 1000;

  ASSERT_EQ(StartAcquisition(*lib_, &record_), ResOk);

  // Exact times: the pause comes before each poll, including the first, and the answers cost no
  // virtual time.
  EXPECT_EQ(poll_times, (std::vector<uint64_t>{before + 10, before + 20, before + 30}));
  std::vector<const sim::Request *> polls;
  for (const sim::Request &r : card_->requests()) {
    if (r.code == IOCTL_GET_READY) polls.push_back(&r);
  }
  ASSERT_EQ(polls.size(), 3u);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(polls[0]->input[0], 0u);
  // The whole eight-byte block is compared, first byte included: the busy value 2 has to travel
  // back instead of being reset to 0.
  EXPECT_EQ(polls[1]->input, answers[0]);
  EXPECT_EQ(polls[2]->input, answers[1]);
}

// --- Tick timer ---

TEST_F(AcquisitionTest, TimerRunsForItsDurationAcrossTheTickWrap) {
  struct Case {
    uint64_t start_millis;
    uint32_t duration;
    uint32_t after;
    bool running;
  };
  // The tick count has 32 bits, so it returns to 0 at this value. A timer of 10 ms started at wrap
  // - 5 sees tick 0 after 5 ms and must still run until 10 ms have passed.
  const uint64_t wrap = uint64_t{1} << 32;
  const Case cases[] = {
      {5000, 2000, 0, true},        {5000, 2000, 1999, true},  {5000, 2000, 2000, false},
      {wrap - 5, 10, 4, true},      {wrap - 5, 10, 5, true},   {wrap - 5, 10, 9, true},
      {wrap - 5, 10, 10, false},    {wrap - 1, 2000, 1, true}, {wrap - 1, 2000, 2000, false},
      {5000, 0, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start_millis << " + " << c.after << " of "
                                      << c.duration);
    // The clock is set before the timer starts, because the timer takes its starting tick from it.
    // The rows are independent, so moving the clock backwards between them does no harm.
    clock_.SetMillis(c.start_millis);
    StartTimer(*lib_, c.duration);
    clock_.Advance(uint64_t{c.after} * 1000);
    EXPECT_EQ(TimerRunning(*lib_), c.running);
  }
}

// --- Stop ---

// The card's first stop counter counts packets; the record gets samples, kept
// to 32 bits. The driver's counters come from the stream block it answers.
TEST_F(AcquisitionTest, StopCollectsTheCardsAndTheDriversCounters) {
  // The expected first counter is packets times 512, cut to 32 bits: 3 packets give 1536, and
  // 0xFFFFFFFF packets give 0x1FFFFFFFE00, of which 0xFFFFFE00 remains.
  struct Case {
    uint32_t packets;
    uint32_t card_count2;
    uint32_t card_count1;
  };
  const Case cases[] = {
      {3, 7, 1536},
      {0x00800001, 0, 0x00000200},  // 0x100000200 keeps its low 32 bits
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFE00},
  };
  Program(2);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.packets);
    ASSERT_EQ(StartAcquisition(*lib_, &record_), ResOk);
    ClearLogs();
    // A reply request does not say which command it answers, so the hook remembers the opcode
    // written last and alters only the reply to the stop, not the one to the finish command.
    uint8_t last_opcode = 0;
    tap_->set_answer_hook([&](const PlatformTap::Call &call, uint32_t *) {
      auto *out = static_cast<uint8_t *>(call.out);
      if (call.code == IOCTL_WRITE_COMMAND) {
        // Byte 0 of a command is the packet marker; the opcode follows it.
        last_opcode = static_cast<const uint8_t *>(call.in)[1];
      } else if (call.code == IOCTL_READ_REPLY && last_opcode == CMD_STOP) {
        // Byte 0 of the reply is the status, so the two card counters take bytes 1 to 4 and 5 to
        // 8, which makes nine bytes for a complete reply.
        PutWord(out + 1, c.packets);
        PutWord(out + 5, c.card_count2);
      } else if (call.code == IOCTL_STREAM_END) {
        // The driver's counters lie at offsets 16 and 20 of the 28-byte stream block. Their
        // distinct values would expose a swap or a wrong byte order.
        PutWord(out + 16, 0x11223344);
        PutWord(out + 20, 0x55667788);
      }
    });

    EXPECT_EQ(StopAcquisition(*lib_, &record_), ResOk);
    // The hook refers to variables of this round, so it is removed before they go out of scope.
    tap_->set_answer_hook(nullptr);

    EXPECT_EQ(uint32_t{record_.CardCount1}, c.card_count1);
    EXPECT_EQ(uint32_t{record_.CardCount2}, c.card_count2);
    EXPECT_EQ(uint32_t{record_.DriverCount1}, 0x11223344u);
    EXPECT_EQ(uint32_t{record_.DriverCount2}, 0x55667788u);
  }
}

// The order matters: the card stops sending before the driver's stream is ended, and the finish
// command follows both while the pipes are still open.
TEST_P(EachGenerationTest, StopSendsStopStreamEndAndFinishThenClosesThePipes) {
  Program(GetParam());
  ASSERT_EQ(StartAcquisition(*lib_, &record_), ResOk);
  ClearLogs();

  EXPECT_EQ(StopAcquisition(*lib_, &record_), ResOk);

  EXPECT_EQ(SentCodes(), (std::vector<uint32_t>{IOCTL_WRITE_COMMAND, IOCTL_READ_REPLY,
                                                IOCTL_STREAM_END, IOCTL_WRITE_COMMAND,
                                                IOCTL_READ_REPLY}));
  EXPECT_EQ(card_->commands(), (std::vector<std::vector<uint8_t>>{kStopCommand, kFinishCommand}));
  const sim::Request *end = LastSent(IOCTL_STREAM_END);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->pipe, "PIPE02");
  ASSERT_EQ(end->input.size(), 28u);
  // The block goes back as the stream-begin request left it.
  EXPECT_EQ(WordAt(end->input, 8), 131072u);
  EXPECT_FALSE(card_->streaming());
  // Counted by the simulated card, so it confirms that the handles were really closed and not just
  // marked closed in the library's flags.
  EXPECT_EQ(card_->open_handles(), 0);
  ExpectFlags(true, false, false);
  ExpectInvariants();
}

INSTANTIATE_TEST_SUITE_P(Generations, EachGenerationTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int> &p) {
                           return "Generation" + std::to_string(p.param);
                         });

TEST_F(AcquisitionTest, StopWithoutARunningAcquisitionSendsNothing) {
  Program(2);

  // An idle library and a missing card are told apart: with no acquisition running, the answer
  // depends on whether the card is still known.
  EXPECT_EQ(StopAcquisition(*lib_, &record_), ResTransferNotStarted);
  state().CardFound = false;  // as after a fatal buffer transfer
  EXPECT_EQ(StopAcquisition(*lib_, &record_), ResNotConnected);

  EXPECT_TRUE(card_->requests().empty());
  EXPECT_EQ(uint32_t{record_.CardCount1}, kSentinel);
}

// One failure during a stop. The acquisition ends in each case; what differs is which counters
// were collected, which commands were still sent and whether the pipes were closed.
struct StopFault {
  const char *name;
  std::function<void(sim::SimulatedCard &)> inject;
  ResultCode result;
  bool card_counts_written;
  bool driver_counts_written;
  bool pipes_open;
  std::vector<std::vector<uint8_t>> commands;
  // Zero for the cases that end before the driver is asked, namely a refused stop or a failed
  // exchange.
  int stream_end_requests = 1;
  bool card_streams = false;  // a card that refused the stop goes on
  friend void PrintTo(const StopFault &c, std::ostream *os) { *os << c.name; }
};

// The stop's reply cut to `bytes` (status 0, so the card accepted the stop).
std::function<void(sim::SimulatedCard &)> CutStopReply(uint32_t bytes) {
  // The length is captured by value, because the returned function is called long after this one
  // has ended.
  return [bytes](sim::SimulatedCard &card) { card.ShortenReply(IOCTL_READ_REPLY, bytes); };
}

class StopFaultTest : public AcquisitionTest, public ::testing::WithParamInterface<StopFault> {};

// The start must succeed first; the sentinels, the empty logs and the fault are put in place only
// afterwards, so that everything compared below comes from the stop.
TEST_P(StopFaultTest, EndsTheAcquisitionWhateverFails) {
  const StopFault &c = GetParam();
  Program(2);
  ASSERT_EQ(StartAcquisition(*lib_, &record_), ResOk);
  SetCounters(record_, kSentinel);
  ClearLogs();
  c.inject(*card_);

  EXPECT_EQ(StopAcquisition(*lib_, &record_), c.result);

  EXPECT_EQ(record_.CardCount1 != kSentinel && record_.CardCount2 != kSentinel,
            c.card_counts_written);
  EXPECT_EQ(record_.DriverCount1 != kSentinel && record_.DriverCount2 != kSentinel,
            c.driver_counts_written);
  // The card stays known and the library is idle in each case. The pipes stay open only where
  // ending the driver's stream failed.
  ExpectFlags(true, false, c.pipes_open);
  EXPECT_EQ(card_->commands(), c.commands);
  EXPECT_EQ(CountSent(IOCTL_STREAM_END), c.stream_end_requests);
  EXPECT_EQ(card_->streaming(), c.card_streams);
  ExpectInvariants();

  // Idle now, so the next start is not refused.
  card_->ReadyAtPoll(1);
  // Any other result will do, as this checks only that the library no longer considers itself
  // running.
  EXPECT_NE(StartAcquisition(*lib_, &record_), ResTransferStarted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StopFaultTest,
    ::testing::Values(
        StopFault{"StopRefusedByTheCard",
                  [](sim::SimulatedCard &card) { card.ForceStatus(CMD_STOP, 10); }, 10, false,
                  false, false, {kStopCommand}, 0, true},
        StopFault{"StopExchangeFails",
                  [](sim::SimulatedCard &card) {
                    card.FailRequest(IOCTL_READ_REPLY, kErrorGenFailure);
                  },
                  ResIoError, false, false, false, {kStopCommand}, 0},
        // A reply too short for the counters gives no card counters, yet the
        // driver's stream is ended and the card finished as after a good one.
        StopFault{"StopReplyOfTheStatusAlone", CutStopReply(1), ResIoError, false, true, false,
                  {kStopCommand, kFinishCommand}},
        StopFault{"StopReplyWithTheFirstCounterOnly", CutStopReply(5), ResIoError, false, true,
                  false, {kStopCommand, kFinishCommand}},
        StopFault{"StopReplyOneByteShortOfBothCounters", CutStopReply(8), ResIoError, false, true,
                  false, {kStopCommand, kFinishCommand}},
        StopFault{"StopReplyCutThenFinishRefused",
                  [](sim::SimulatedCard &card) {
                    // Two faults in one stop: the cut reply alone would give ResIoError, but the
                    // later refusal's status 200 is what the caller receives.
                    CutStopReply(5)(card);
                    card.ForceStatus(CMD_FINISH, 200);
                  },
                  200, false, true, false, {kStopCommand, kFinishCommand}},
        StopFault{"StopReplyCutThenStreamEndFails",
                  [](sim::SimulatedCard &card) {
                    // The failed stream end replaces the ResIoError of the cut reply with its own
                    // result, leaves the pipes open and keeps the finish command from being sent.
                    CutStopReply(1)(card);
                    card.FailRequest(IOCTL_STREAM_END, kErrorInvalidHandle);
                  },
                  ResOtherProcess, false, false, true, {kStopCommand}},
        StopFault{"StreamEndFails",
                  [](sim::SimulatedCard &card) {
                    // The stop's reply was complete, so the card's counters are already in the
                    // record; only the driver's are missing.
                    card.FailRequest(IOCTL_STREAM_END, kErrorGenFailure);
                  },
                  ResIoError, true, false, true, {kStopCommand}},
        StopFault{"StreamEndFailsWithAnInvalidHandle",
                  [](sim::SimulatedCard &card) {
                    card.FailRequest(IOCTL_STREAM_END, kErrorInvalidHandle);
                  },
                  ResOtherProcess, true, false, true, {kStopCommand}},
        StopFault{"FinishRefusedByTheCard",
                  [](sim::SimulatedCard &card) { card.ForceStatus(CMD_FINISH, 200); }, 200, true,
                  true, false, {kStopCommand, kFinishCommand}}),
    CaseName<StopFault>);

// --- Unload during an acquisition ---

TEST_F(AcquisitionTest, DetachStopsARunningAcquisitionAndClosesEverything) {
  Program(2);
  ASSERT_EQ(StartAcquisition(*lib_, &record_), ResOk);
  ClearLogs();

  // Detaching has to run the same stop as StopAcquisition, with both commands and the stream end,
  // and then also forget the card, which a plain stop does not.
  ProcessDetach(*lib_);

  EXPECT_EQ(card_->commands(), (std::vector<std::vector<uint8_t>>{kStopCommand, kFinishCommand}));
  EXPECT_EQ(CountSent(IOCTL_STREAM_END), 1);
  EXPECT_FALSE(card_->streaming());
  EXPECT_EQ(card_->open_handles(), 0);
  EXPECT_FALSE(state().Acquiring);
  EXPECT_FALSE(state().PipesOpen);
  EXPECT_FALSE(state().CardFound);
}

TEST_F(AcquisitionTest, DetachClosesThePipesEvenWhenTheStopFails) {
  Program(1);
  ASSERT_EQ(StartAcquisition(*lib_, &record_), ResOk);
  // A stop that fails at this step leaves the pipes open, as the table above shows for the second
  // generation, so the detach has to close them itself whatever the stop answers.
  card_->FailRequest(IOCTL_STREAM_END, kErrorGenFailure);

  ProcessDetach(*lib_);

  EXPECT_EQ(card_->open_handles(), 0);
  EXPECT_FALSE(state().PipesOpen);
  EXPECT_FALSE(state().CardFound);
}

TEST_F(AcquisitionTest, DetachWhenIdleSendsNothing) {
  Program(2);

  ProcessDetach(*lib_);

  // With nothing running there is no stream to end, so the detach must not send a stop or finish
  // command to the card.
  EXPECT_TRUE(card_->requests().empty());
  EXPECT_EQ(card_->open_handles(), 0);
}

}  // namespace
}  // namespace kvq
