// Halts and a card that went, as the driver meets them on a card that keeps
// a halt across opens (as a real card does): no halt outlives the request
// that met it, one left by another program is cleared at this process's
// first claim, and a transfer error on a card that went is reported as the
// card gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/driver_interface.h"
#include "protocol/firmware_protocol.h"
#include "protocol/system_errors.h"
#include "sim/simulated_card.h"
#include "support/sim_fixture.h"

namespace kvq::testing {
namespace {

using sim::UsbFault;

constexpr uint32_t kSamples = 16384;

class DriverHaltTest : public SimCardTest, public ::testing::WithParamInterface<int> {
 protected:
  sim::SimulatedCard &Card() {
    sim::CardSettings settings;
    settings.signal = sim::Signal::kCounter;
    return AddCard(settings);
  }

  // The request on `pipe` that meets a fault armed there: a command's
  // write (PIPE00), its reply (PIPE01), a buffer of a running stream
  // (PIPE02).
  uint32_t RequestOn(int pipe) {
    switch (pipe) {
      case 0: return Write({PacketMarker, CMD_CARD_INFO});
      case 1: {
        uint32_t written = Write({PacketMarker, CMD_CARD_INFO});
        if (written != 0) return written;
        uint8_t reply[64];
        return Control(1, IOCTL_READ_REPLY, nullptr, 0, reply, sizeof reply);
      }
      default: {
        // A transfer holds about 10 ms of the stream, several buffers: the
        // ones it brought come first, then the request that waits for the
        // next transfer meets the fault.
        std::vector<uint8_t> buffer;
        for (int i = 0; i < 64; ++i) {
          if (uint32_t r = ReadBuffer(&buffer); r != 0) return r;
        }
        return 0;
      }
    }
  }

  // The card is set up so that the next transfer on `pipe` is the one a
  // fault armed now meets.
  void Prepare(int pipe) {
    if (pipe != 2) return;
    ASSERT_EQ(BeginStream(kSamples), 0u);
    ASSERT_EQ(Exchange({PacketMarker, CMD_PREPARE_START}), std::vector<uint8_t>{0});
    ASSERT_EQ(Write({PacketMarker, CMD_START_STREAM}), 0u);
    std::vector<uint8_t> buffer;
    ASSERT_EQ(ReadBuffer(&buffer), 0u) << "the stream runs before the fault";
  }

  // A command and a stream both work: nothing is left halted.
  void ExpectWorkingCard() {
    EXPECT_EQ(Exchange({PacketMarker, CMD_CARD_INFO}).size(), 7u) << "a command and its reply";
    ASSERT_EQ(BeginStream(kSamples), 0u);
    ASSERT_EQ(Write({PacketMarker, CMD_START_STREAM}), 0u);
    std::vector<uint8_t> buffer;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ReadBuffer(&buffer), 0u) << "buffer " << i;
    StreamBlock block{};
    EXPECT_EQ(EndStream(&block), 0u);
    EXPECT_EQ(block.StreamCount2, 0u);
  }
};

// A stall met by a request fails that request; the next open (in the same
// process, no replug) finds the endpoint working again.
TEST_P(DriverHaltTest, AStallFailsTheRequestThatMetItAndIsGoneForTheNextOpen) {
  const int pipe = GetParam();
  sim::SimulatedCard &card = Card();
  ASSERT_TRUE(OpenPipes(card));
  ASSERT_NO_FATAL_FAILURE(Prepare(pipe));
  card.FailTransfer(pipe, UsbFault::kStall);
  EXPECT_EQ(RequestOn(pipe), kErrorIoDevice);
  if (pipe == 2) {
    StreamBlock block{};
    EXPECT_EQ(EndStream(&block), 0u);
  }
  ClosePipes();
  ASSERT_TRUE(OpenPipes(card));
  ExpectWorkingCard();
}

// The same within one open: the stream begun again on the same handles.
TEST_P(DriverHaltTest, AStallIsGoneForTheNextRequestOfTheSameOpen) {
  const int pipe = GetParam();
  sim::SimulatedCard &card = Card();
  ASSERT_TRUE(OpenPipes(card));
  ASSERT_NO_FATAL_FAILURE(Prepare(pipe));
  card.FailTransfer(pipe, UsbFault::kStall);
  EXPECT_EQ(RequestOn(pipe), kErrorIoDevice);
  if (pipe == 2) {
    StreamBlock block{};
    EXPECT_EQ(EndStream(&block), 0u);
  }
  ExpectWorkingCard();
}

// A halt another program left (it met the stall and ended) is cleared when
// this process first claims the card.
TEST_P(DriverHaltTest, AHaltLeftOnTheCardIsClearedAtTheFirstClaim) {
  sim::SimulatedCard &card = Card();
  card.Halt(GetParam());
  ASSERT_TRUE(OpenPipes(card));
  ExpectWorkingCard();
}

// The card goes during a transfer that fails as a plain transfer error: the
// request that met it reports the card gone, and so does every later one.
TEST_P(DriverHaltTest, ATransferErrorOnACardThatWentIsReportedAsGone) {
  const int pipe = GetParam();
  sim::SimulatedCard &card = Card();
  ASSERT_TRUE(OpenPipes(card));
  ASSERT_NO_FATAL_FAILURE(Prepare(pipe));
  card.FailTransfer(pipe, UsbFault::kGoneError);
  EXPECT_EQ(RequestOn(pipe), kErrorDeviceNotConnected);
  uint32_t words[2] = {};
  EXPECT_EQ(Control(0, IOCTL_GET_INFO, words, 8, words, 8), kErrorDeviceNotConnected);
}

// A transfer error on a card that is still there stays an I/O error.
TEST_P(DriverHaltTest, ATransferErrorOnACardThatIsThereIsAnIoError) {
  const int pipe = GetParam();
  sim::SimulatedCard &card = Card();
  ASSERT_TRUE(OpenPipes(card));
  ASSERT_NO_FATAL_FAILURE(Prepare(pipe));
  card.FailTransfer(pipe, UsbFault::kError);
  EXPECT_EQ(RequestOn(pipe), kErrorIoDevice);
  if (pipe == 2) {
    StreamBlock block{};
    EXPECT_EQ(EndStream(&block), 0u);
  }
  ExpectWorkingCard();
}

INSTANTIATE_TEST_SUITE_P(EachPipe, DriverHaltTest, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int> &param) {
                           return "PIPE0" + std::to_string(param.param);
                         });

}  // namespace
}  // namespace kvq::testing
