// The user-space driver on the simulated card's USB device: what a failure
// on the bus does to each step of a session. Each USB fault must give the
// library the answer it gives for the request error the driver reports for
// it (ERROR_IO_DEVICE for a stall, timeout, error or babble; a reply a byte
// short for a short reply), leave nothing behind, and a new KVQUSB_InitCard
// must then lead to a working session.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "acquisition/acquisition.h"
#include "acquisition/buffers.h"
#include "acquisition/parameters.h"
#include "driver/stream_plan.h"
#include "maintenance/identity.h"
#include "protocol/driver_interface.h"
#include "support/sim_fixture.h"

namespace kvq {
namespace {

using sim::SimulatedCard;
using sim::UsbFault;

constexpr uint32_t kBufferLength = 16384;

enum class Step { kInitCard, kSetParameters, kStart, kRunning, kStop };

const char *StepName(Step step) {
  switch (step) {
    case Step::kInitCard: return "InitCard";
    case Step::kSetParameters: return "SetParameters";
    case Step::kStart: return "StartAcquisition";
    case Step::kRunning: return "GetBuf";
    case Step::kStop: return "StopAcquisition";
  }
  return "?";
}

struct Outcome {
  ResultCode result;
  bool card_found;
  bool acquiring;
  bool pipes_open;
  friend bool operator==(const Outcome &, const Outcome &) = default;
  friend std::ostream &operator<<(std::ostream &os, const Outcome &o) {
    return os << "result " << o.result << ", CardFound " << o.card_found << ", Acquiring "
              << o.acquiring << ", PipesOpen " << o.pipes_open;
  }
};

class UsbFaultTest : public testing::SimTest {
 protected:
  SimulatedCard &Present() {
    sim::CardSettings settings;
    settings.signal = sim::Signal::kCounter;
    SimulatedCard &card = AddCard(settings);
    card.ReadyAtPoll(1);
    return card;
  }

  void Program(CardRecord *record) {
    record->FrameLength = 1;
    record->PacketSize = 512;
    record->BufferLength = kBufferLength;
    record->SamplingFrequency = 6000000.0;
  }

  ResultCode RunStep(Step step, CardRecord *record) {
    switch (step) {
      case Step::kInitCard: return InitCard(*lib_, record);
      case Step::kSetParameters: Program(record); return SetParameters(*lib_, record);
      case Step::kStart: return StartAcquisition(*lib_, record);
      case Step::kRunning: buffer_.assign(2 * kBufferLength, 0); return GetBuf(*lib_, buffer_.data());
      case Step::kStop: return StopAcquisition(*lib_, record);
    }
    return ResOk;
  }

  // A session up to `step`, where `inject` arms the fault; the outcome of
  // that step.
  Outcome Session(Step step, const std::function<void(SimulatedCard &)> &inject) {
    SimulatedCard &card = Present();
    CardRecord record{};
    for (Step s : {Step::kInitCard, Step::kSetParameters, Step::kStart, Step::kRunning,
                   Step::kStop}) {
      if (s == step) {
        inject(card);
        ResultCode r = RunStep(s, &record);
        return {r, state().CardFound, state().Acquiring, state().PipesOpen};
      }
      EXPECT_EQ(RunStep(s, &record), ResOk) << "before the fault, at " << StepName(s);
    }
    return {};
  }

  // After a failure: what is still running is stopped, the card is back, and
  // a whole session works; then no handle, driver or transfer is left.
  void ExpectRecovery(SimulatedCard &card) {
    if (state().Acquiring) StopAcquisition(*lib_, &scratch_);
    card.Replug();
    CardRecord record{};
    ASSERT_EQ(InitCard(*lib_, &record), ResOk);
    Program(&record);
    ASSERT_EQ(SetParameters(*lib_, &record), ResOk);
    ASSERT_EQ(StartAcquisition(*lib_, &record), ResOk);
    std::vector<uint8_t> buffer(2 * kBufferLength);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(GetBuf(*lib_, buffer.data()), ResOk);
    ASSERT_EQ(StopAcquisition(*lib_, &record), ResOk);
    EXPECT_EQ(host_->OpenHandleCount(), 0u);
    EXPECT_EQ(host_->open_drivers(), 0u) << "a driver outlived its handles";
    EXPECT_EQ(card.transfers_waiting(), 0) << "a stream transfer was left behind";
    EXPECT_EQ(card.open_handles(), 0);
  }

  SimulatedCard &OnlyCard() { return *cards_.back(); }

  std::vector<uint8_t> buffer_;
  CardRecord scratch_{};
  std::vector<SimulatedCard *> cards_;
};

struct FaultCase {
  Step step;
  int pipe;
  UsbFault fault;
};

std::ostream &operator<<(std::ostream &os, const FaultCase &c) {
  return os << StepName(c.step) << " PIPE0" << c.pipe << " " << sim::UsbFaultName(c.fault);
}

// The request-level failure the driver reports for a USB fault: what the
// library must answer the same way.
std::function<void(SimulatedCard &)> RequestEquivalent(const FaultCase &c) {
  // The first reply each step reads is this long (status byte included).
  auto first_reply = [](Step step) -> uint32_t {
    switch (step) {
      case Step::kInitCard: return 7;  // CMD_CARD_INFO
      case Step::kStop: return 9;      // CMD_STOP's counters
      default: return 1;
    }
  };
  if (c.pipe == 0) {
    return [](SimulatedCard &card) { card.FailRequest(IOCTL_WRITE_COMMAND, kErrorIoDevice); };
  }
  if (c.pipe == 1) {
    if (c.fault == UsbFault::kShort) {
      uint32_t bytes = first_reply(c.step) - 1;
      return [bytes](SimulatedCard &card) { card.ShortenReply(IOCTL_READ_REPLY, bytes); };
    }
    return [](SimulatedCard &card) { card.FailRequest(IOCTL_READ_REPLY, kErrorIoDevice); };
  }
  // PIPE02: a short transfer only ends early; the stream goes on whole.
  if (c.fault == UsbFault::kShort) return [](SimulatedCard &) {};
  return [](SimulatedCard &card) { card.FailRequest(IOCTL_READ_BUFFER, kErrorIoDevice); };
}

class UsbFaultTable : public UsbFaultTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(UsbFaultTable, AnswersAsTheDriversErrorAndRecovers) {
  const FaultCase c = GetParam();
  // The stop's first reply read drops the start's answer, which nobody
  // asked for: the fault goes on the stop's own reply.
  int skip = c.step == Step::kStop && c.pipe == 1 ? 1 : 0;
  Outcome expected = Session(c.step, RequestEquivalent(c));
  Restart();
  Outcome got = Session(c.step, [&](SimulatedCard &card) {
    card.FailTransfer(c.pipe, c.fault, 1, skip);
    cards_.push_back(&card);
  });
  EXPECT_EQ(got, expected);
  ExpectRecovery(OnlyCard());
}

std::vector<FaultCase> AllCases() {
  const UsbFault kNotGone[] = {UsbFault::kStall, UsbFault::kTimeout, UsbFault::kShort,
                               UsbFault::kError, UsbFault::kBabble};
  std::vector<FaultCase> cases;
  for (Step step : {Step::kInitCard, Step::kSetParameters, Step::kStart, Step::kStop}) {
    for (int pipe : {0, 1}) {
      for (UsbFault fault : kNotGone) cases.push_back({step, pipe, fault});
    }
  }
  for (UsbFault fault : kNotGone) cases.push_back({Step::kRunning, 2, fault});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EachStepPipeAndFault, UsbFaultTable, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<FaultCase> &param) {
                           return std::string(StepName(param.param.step)) + "_Pipe" +
                                  std::to_string(param.param.pipe) + "_" +
                                  sim::UsbFaultName(param.param.fault);
                         });

// The card disappears during a transfer of each step: the step fails, the
// card is lost, nothing is left open, and once it is back a new session
// works.
class CardGoneTable : public UsbFaultTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(CardGoneTable, StepFailsAndTheNextSessionWorks) {
  const FaultCase c = GetParam();
  int skip = c.step == Step::kStop && c.pipe == 1 ? 1 : 0;
  Outcome got = Session(c.step, [&](SimulatedCard &card) {
    card.FailTransfer(c.pipe, c.fault, 1, skip);
    cards_.push_back(&card);
  });
  EXPECT_NE(got.result, ResOk);
  std::vector<InterfaceEntry> listed;
  bus_->ListCards(&listed);
  EXPECT_TRUE(listed.empty()) << "the card did not go";
  EXPECT_FALSE(got.acquiring);
  ExpectRecovery(OnlyCard());
}

// Gone, told as gone or seen only as a transfer error (the driver asks the
// card).
std::vector<FaultCase> GoneCases() {
  std::vector<FaultCase> cases;
  for (UsbFault fault : {UsbFault::kGone, UsbFault::kGoneError}) {
    for (Step step : {Step::kInitCard, Step::kSetParameters, Step::kStart, Step::kStop}) {
      for (int pipe : {0, 1}) cases.push_back({step, pipe, fault});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(
    EachStepAndPipe, CardGoneTable, ::testing::ValuesIn(GoneCases()),
    [](const ::testing::TestParamInfo<FaultCase> &param) {
      return std::string(StepName(param.param.step)) + "_Pipe" + std::to_string(param.param.pipe) +
             "_" + sim::UsbFaultName(param.param.fault);
    });

TEST_F(UsbFaultTest, CardGoneMidTransferGivesSixThenOne) {
  Outcome got = Session(Step::kRunning, [&](SimulatedCard &card) {
    card.FailTransfer(2, UsbFault::kGone, 1, 1);  // the second stream transfer
    cards_.push_back(&card);
  });
  ASSERT_EQ(got.result, ResOk) << "the first buffer came before the card went";
  // The first transfer (10 ms of the 6 MS/s stream) holds the first buffers.
  const uint32_t transfer =
      driver::PlanStream({512, 2 * 512, 2 * 6e6}).transfer_bytes;
  const uint32_t whole = transfer / (2 * kBufferLength);
  ASSERT_GE(whole, 2u);
  std::vector<uint8_t> buffer(2 * kBufferLength);
  ResultCode r = ResOk;
  uint32_t fetched = 1;
  for (; fetched < 10 && r == ResOk; ++fetched) r = GetBuf(*lib_, buffer.data());
  EXPECT_EQ(fetched, whole + 1) << "the card went during the second transfer";
  EXPECT_EQ(r, ResCardRemoved);
  EXPECT_EQ((Outcome{r, state().CardFound, state().Acquiring, state().PipesOpen}),
            (Outcome{ResCardRemoved, false, false, false}));
  EXPECT_EQ(StopAcquisition(*lib_, &scratch_), ResNotConnected);
  EXPECT_EQ(StartAcquisition(*lib_, &scratch_), ResNotConnected);
  ExpectRecovery(OnlyCard());
}

TEST_F(UsbFaultTest, StallOnTheStreamMidRunEndsTheAcquisitionAndIsClearedForTheNext) {
  Outcome got = Session(Step::kRunning, [&](SimulatedCard &card) {
    cards_.push_back(&card);
  });
  ASSERT_EQ(got.result, ResOk);
  std::vector<uint8_t> buffer(2 * kBufferLength);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(GetBuf(*lib_, buffer.data()), ResOk);
  OnlyCard().FailTransfer(2, UsbFault::kStall);
  ResultCode r = ResOk;
  for (int i = 0; i < 20 && r == ResOk; ++i) r = GetBuf(*lib_, buffer.data());
  EXPECT_EQ(r, ResCardRemoved) << "a stalled stream is a fatal transfer";
  EXPECT_FALSE(state().Acquiring);
  EXPECT_EQ(host_->OpenHandleCount(), 0u);
  ExpectRecovery(OnlyCard());
}

}  // namespace
}  // namespace kvq
