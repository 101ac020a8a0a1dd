// The command channel on the simulated card: packets, status pass-through and
// the classification of failed requests.
#include "device/command_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "device/discovery.h"
#include "protocol/driver_interface.h"
#include "protocol/firmware_protocol.h"
#include "support/sim_fixture.h"

namespace kvq {
namespace {

using ::kvq::testing::SimTest;

// Commands, driver queries and error recovery run against a simulated card and are judged by three
// things: the result code, the library state and the card's own request log. A command is built in
// the state's CommandBuffer and its reply is read back into that same buffer, so byte 0 is the
// marker on the way out and the card's status afterwards. A typical test opens the card, clears
// the log, arms a fault, makes one call and then checks pipes, card and handle count together. For
// recovery the pipes' state decides the path: open pipes only get the error translated, closed
// ones are reopened and the driver is probed. Counting IOCTL_GET_INFO in the log shows whether
// that probe took place.
int CountRequests(const sim::SimulatedCard &card, uint32_t code) {
  const auto &requests = card.requests();
  return static_cast<int>(std::count_if(requests.begin(), requests.end(),
                                        [code](const sim::Request &r) { return r.code == code; }));
}

// Helpers that set up a test's starting point. Recovery reads the platform's last error, so
// SetLastError belongs directly before the call under test; another platform call in between could
// replace the error.
class CommandChannelTest : public SimTest {
 protected:
  // Leaves `error` as the platform's last error, as a failed request would.
  void SetLastError(uint32_t error) {
    // The error comes from a real failing call: this handle value was never handed out, so closing
    // it is refused.
    if (error == kErrorInvalidHandle) {
      platform_->CloseHandle(reinterpret_cast<Handle>(uintptr_t{0xdead0}));
    } else {
      // A failed ASSERT leaves only this helper, not the test that called it.
      ASSERT_EQ(error, kErrorFileNotFound) << "no way to leave that error";
      platform_->CreateFile("nowhere:", kFileAttributeNormal);
    }
    ASSERT_EQ(platform_->LastError(), error);
  }

  // A located card with its pipes open and the log cleared.
  sim::SimulatedCard &OpenedCard(int generation = 2) {
    sim::SimulatedCard &card = AddCard(generation);
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void and this one
    // returns the card.
    EXPECT_EQ(OpenCard(*lib_), ResOk);
    card.ClearLog();
    return card;
  }
};

TEST_F(CommandChannelTest, PacketCarriesMarkerOpcodeAndExactlyTheRequestLength) {
  sim::SimulatedCard &card = AddCard(2);
  for (uint32_t i = 2; i < kCommandBufferSize; ++i) {
    // Bytes 0 and 1 are left out because SendCommand writes them. Each other byte tells its own
    // position, so byte 2 is 0xA2 and byte 63 is 0xDF, and a shifted or cut packet shows.
    state().CommandBuffer[i] = static_cast<uint8_t>(0xA0 + i);
  }

  // The firmware refuses a CMD_READ_PORT of 64 bytes with a status of its
  // own: what counts here is that the whole packet went out.
  ResultCode r = SendCommand(*lib_, CMD_READ_PORT, 64);

  // The reply has replaced the marker in byte 0 by now, so this compares the result with what the
  // card answered.
  EXPECT_EQ(r, state().CommandBuffer[0]);  // the card's status byte
  ASSERT_EQ(card.commands().size(), 1u);
  const std::vector<uint8_t> packet = card.commands()[0];
  ASSERT_EQ(packet.size(), 64u);
  EXPECT_EQ(packet[0], PacketMarker);
  EXPECT_EQ(packet[1], CMD_READ_PORT);
  EXPECT_EQ(packet[2], 0xA2);
  EXPECT_EQ(packet[63], 0xA0 + 63);
  // Opened on demand and left open for the sender to close.
  EXPECT_TRUE(state().PipesOpen);
  EXPECT_TRUE(state().CardFound);
  ExpectInvariants();
}

TEST_F(CommandChannelTest, LengthsOutsideTwoToSixtyFourAreRefusedUntouched) {
  sim::SimulatedCard &card = AddCard(2);
  for (uint32_t length : {0u, 1u, 65u, 1000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(SendCommand(*lib_, CMD_READ_PORT, length), ResBadParameter);
    // The length is checked before the pipes are opened on demand, so a bad call does not even
    // locate the card.
    EXPECT_FALSE(state().PipesOpen);
    EXPECT_FALSE(state().CardFound);
  }
  EXPECT_TRUE(card.requests().empty());
  EXPECT_EQ(card.open_handles(), 0);

  ASSERT_EQ(OpenCard(*lib_), ResOk);
  EXPECT_EQ(SendCommand(*lib_, CMD_READ_PORT, 65), ResBadParameter);
  EXPECT_TRUE(state().PipesOpen);  // open pipes are not touched either
  EXPECT_TRUE(card.requests().empty());
}

// A packet is its opcode and fields in order, little-endian; its length is
// where the last field ends. One that outgrows the buffer is never written
// past it and is refused with 8 before anything is sent.
TEST_F(CommandChannelTest, PacketsAreTheirFieldsInOrderAndKnowTheirLength) {
  sim::SimulatedCard &card = OpenedCard();
  const uint8_t block[3] = {0xB1, 0xB2, 0xB3};
  CommandPacket packet(*lib_, CMD_WRITE_PORT_BLOCK);
  // The values are picked so that the little-endian bytes count up from 0x11 to 0x77. The last
  // call shows that a null pointer is accepted with a length of 0 and adds nothing.
  packet.Byte(0x11).Le16(0x3322).Le32(0x77665544).Bytes(block, 3).Bytes(nullptr, 0);
  EXPECT_EQ(packet.length(), 2u + 1 + 2 + 4 + 3);
  packet.Send();  // the firmware's status for this odd block is its business
  ASSERT_EQ(card.commands().size(), 1u);
  EXPECT_EQ(card.commands()[0],
            (std::vector<uint8_t>{PacketMarker, CMD_WRITE_PORT_BLOCK, 0x11, 0x22, 0x33, 0x44,
                                  0x55, 0x66, 0x77, 0xB1, 0xB2, 0xB3}));

  card.ClearLog();
  std::vector<uint8_t> payload(kCommandBufferSize, 0xC5);
  CommandPacket full(*lib_, CMD_READ_PORT);
  // Marker and opcode take the two bytes left over, so this is the longest packet that is still
  // allowed.
  full.Bytes(payload.data(), kCommandBufferSize - 2);
  EXPECT_EQ(full.length(), kCommandBufferSize);
  CommandPacket too_long(*lib_, CMD_READ_PORT);
  // The length keeps counting although the extra bytes are dropped; that is how Send can tell that
  // the packet outgrew the buffer.
  too_long.Bytes(payload.data(), kCommandBufferSize - 2).Byte(0xEE).Le32(0xEEEEEEEE);
  EXPECT_GT(too_long.length(), kCommandBufferSize);
  EXPECT_EQ(too_long.Send(), ResBadParameter);
  EXPECT_TRUE(card.requests().empty());
  // Nothing went past the buffer into what follows it in the state.
  EXPECT_EQ(state().CommandBuffer[kCommandBufferSize - 1], 0xC5);
  EXPECT_EQ(state().ParameterSnapshot.SpeedAndStream, 0u);
  EXPECT_EQ(state().ParameterSnapshot.MaxPacketSize, 0u);
}

// The reply is read field by field from the byte after the status; a reply
// of status 0 too short for the fields its sender reads is an I/O error.
TEST_F(CommandChannelTest, RepliesAreReadInOrderAndMustCarryTheirData) {
  sim::SimulatedCard &card = OpenedCard();
  card.set_port_input(0x5E);
  ASSERT_EQ(CommandPacket(*lib_, CMD_READ_PORT).SendForData(kPortDataBytes), ResOk);
  ReplyView reply(*lib_);
  EXPECT_TRUE(reply.Carries(kPortDataBytes));
  EXPECT_FALSE(reply.Carries(kPortDataBytes + 1));
  EXPECT_EQ(reply.Byte(), 0x5E);

  state().CommandBuffer[1] = 0x10;
  state().CommandBuffer[2] = 0x32;
  state().CommandBuffer[3] = 0x54;
  state().CommandBuffer[4] = 0x76;
  state().CommandBuffer[5] = 0x98;
  state().CommandBuffer[6] = 0xBA;
  state().CommandBuffer[7] = 0xDC;
  // A new view starts again at byte 1 and needs no exchange, since it reads whatever the buffer
  // holds. Byte takes 0x10, Le16 takes 32 54 as 0x5432, and Le32 takes 76 98 BA DC as 0xDCBA9876.
  ReplyView fields(*lib_);
  EXPECT_EQ(fields.Byte(), 0x10);
  EXPECT_EQ(fields.Le16(), 0x5432);
  EXPECT_EQ(fields.Le32(), 0xDCBA9876u);

  // Only the status byte arrives. Plain SendCommand accepts such a reply as ResOk; SendForData
  // must not, or its caller would read old buffer bytes as data.
  card.ShortenReply(IOCTL_READ_REPLY, 1);
  EXPECT_EQ(CommandPacket(*lib_, CMD_READ_PORT).SendForData(kPortDataBytes), ResIoError);
  EXPECT_TRUE(state().PipesOpen);
}

TEST_F(CommandChannelTest, CardStatusComesBackUnchanged) {
  sim::SimulatedCard &card = OpenedCard();
  // 200 and 255 would turn negative if the status byte were widened as a signed value.
  for (uint8_t status : {uint8_t{10}, uint8_t{9}, uint8_t{19}, uint8_t{200}, uint8_t{255}}) {
    SCOPED_TRACE(static_cast<int>(status));
    card.ForceStatus(CMD_READ_PORT, status);
    EXPECT_EQ(SendCommand(*lib_, CMD_READ_PORT, 2), status);
    EXPECT_TRUE(state().PipesOpen);
    EXPECT_TRUE(state().CardFound);
  }
  // A forced status is used up by one command, so the card answers normally again.
  EXPECT_EQ(SendCommand(*lib_, CMD_READ_PORT, 2), ResOk);
}

TEST_F(CommandChannelTest, FailedExchangeWithPipesOpenIsClassifiedAndChangesNothing) {
  struct Case {
    uint32_t code;
    uint32_t error;
    ResultCode expected;
  };
  const Case cases[] = {
      {IOCTL_WRITE_COMMAND, kErrorInvalidHandle, ResOtherProcess},
      {IOCTL_WRITE_COMMAND, kErrorGenFailure, ResIoError},
      {IOCTL_WRITE_COMMAND, kErrorDeviceNotConnected, ResIoError},
      {IOCTL_READ_REPLY, kErrorInvalidHandle, ResOtherProcess},
      {IOCTL_READ_REPLY, kErrorIoDevice, ResIoError},
  };
  sim::SimulatedCard &card = OpenedCard();
  // Copied before the faults: equal values afterwards show that the pipes were not closed and
  // reopened behind the caller's back.
  const Handle pipes[3] = {state().PipeHandles[0], state().PipeHandles[1],
                           state().PipeHandles[2]};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.code << " error " << std::dec << c.error);
    card.ClearLog();
    // Only the error decides, not which half of the exchange failed: an invalid handle gives
    // ResOtherProcess, the other errors give ResIoError.
    card.FailRequest(c.code, c.error);
    state().Acquiring = true;  // a data-port call beside a running acquisition

    EXPECT_EQ(SendCommand(*lib_, CMD_WRITE_PORT, 3), c.expected);

    EXPECT_TRUE(state().PipesOpen);
    EXPECT_TRUE(state().CardFound);
    EXPECT_TRUE(state().Acquiring);
    EXPECT_TRUE(std::equal(pipes, pipes + 3, state().PipeHandles));
    EXPECT_EQ(card.open_handles(), 3);
    EXPECT_EQ(CountRequests(card, IOCTL_GET_INFO), 0);  // no liveness probe
  }
  state().Acquiring = false;
}

TEST_F(CommandChannelTest, EmptyReplyIsAnIoErrorWithoutRecovery) {
  sim::SimulatedCard &card = OpenedCard();
  // The read itself succeeds but brings no status. Byte 0 would still be the marker just sent,
  // which must not be returned as the card's answer.
  card.ShortenReply(IOCTL_READ_REPLY, 0);

  EXPECT_EQ(SendCommand(*lib_, CMD_READ_PORT, 2), ResIoError);

  EXPECT_TRUE(state().PipesOpen);
  EXPECT_TRUE(state().CardFound);
  EXPECT_EQ(CountRequests(card, IOCTL_GET_INFO), 0);
}

TEST_F(CommandChannelTest, OneByteReplyLeavesTheEarlierBytesInPlace) {
  sim::SimulatedCard &card = OpenedCard();
  // The filler shows which bytes are written: a packet of length 2 replaces bytes 0 and 1, and the
  // reply then replaces byte 0 alone.
  std::memset(state().CommandBuffer, 0x77, kCommandBufferSize);
  card.ShortenReply(IOCTL_READ_REPLY, 1);

  EXPECT_EQ(SendCommand(*lib_, CMD_READ_PORT, 2), ResOk);

  // Byte 1 still holds the opcode sent; the rest what was there before.
  EXPECT_EQ(state().CommandBuffer[1], CMD_READ_PORT);
  EXPECT_EQ(state().CommandBuffer[2], 0x77);
  EXPECT_EQ(state().CommandBuffer[63], 0x77);
}

TEST_F(CommandChannelTest, ClosedPipesAndNoCardGiveTheResultOfOpeningThem) {
  // No card was ever located here, hence ResNotConnected; further down a card had been found
  // before it went, and the same call gives ResCardRemoved.
  EXPECT_EQ(SendCommand(*lib_, CMD_READ_PORT, 2), ResNotConnected);

  sim::SimulatedCard &card = AddCard(1);
  ASSERT_EQ(OpenCard(*lib_), ResOk);
  ClosePipes(*lib_);
  card.Unplug();
  EXPECT_EQ(SendCommand(*lib_, CMD_READ_PORT, 2), ResCardRemoved);
  EXPECT_FALSE(state().CardFound);
  EXPECT_FALSE(state().PipesOpen);
}

TEST_F(CommandChannelTest, RecoveryWithPipesOpenAnswersTwoOrTheGivenCode) {
  sim::SimulatedCard &card = OpenedCard();
  SetLastError(kErrorInvalidHandle);
  EXPECT_EQ(RecoverAfterIoError(*lib_, ResIoError), ResOtherProcess);
  SetLastError(kErrorFileNotFound);
  EXPECT_EQ(RecoverAfterIoError(*lib_, ResIoError), ResIoError);
  EXPECT_TRUE(state().PipesOpen);
  EXPECT_TRUE(state().CardFound);
  // With open pipes the answer comes from the last error alone, without asking the card.
  EXPECT_TRUE(card.requests().empty());
}

// Entered with the pipes closed: they are reopened and the driver probed.
TEST_F(CommandChannelTest, RecoveryWithPipesClosedReopensAndProbes) {
  struct Case {
    const char *name;
    void (*fault)(sim::SimulatedCard &);
    ResultCode expected;
    // One flag stands for PipesOpen, CardFound and the three open handles, because a failed probe
    // must give up all of them together.
    bool link_kept;
  };
  const Case cases[] = {
      {"driver answers", [](sim::SimulatedCard &) {}, ResOk, true},
      {"probe fails", [](sim::SimulatedCard &c) { c.FailRequest(IOCTL_GET_INFO, kErrorGenFailure); },
       ResCardRemoved, false},
      {"probe refused", [](sim::SimulatedCard &c) { c.FailRequest(IOCTL_GET_INFO, kErrorInvalidHandle); },
       ResOtherProcess, false},
      {"probe short", [](sim::SimulatedCard &c) { c.ShortenReply(IOCTL_GET_INFO, 4); },
       ResCardRemoved, false},
  };
  sim::SimulatedCard &card = AddCard(2);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each round locates the card afresh, since the rounds with a failing probe forget it.
    ASSERT_EQ(OpenCard(*lib_), ResOk);
    ClosePipes(*lib_);  // as a failed ready wait leaves them
    card.ClearLog();
    c.fault(card);
    // This must not be an invalid handle, which recovery answers before it reopens anything, so
    // the probe would never run.
    SetLastError(kErrorFileNotFound);

    EXPECT_EQ(RecoverAfterIoError(*lib_, ResIoError), c.expected);

    // Exactly one probe, also when it fails: recovery does not retry.
    EXPECT_EQ(CountRequests(card, IOCTL_GET_INFO), 1);
    EXPECT_EQ(state().PipesOpen, c.link_kept);
    EXPECT_EQ(state().CardFound, c.link_kept);
    EXPECT_FALSE(state().Acquiring);
    EXPECT_EQ(card.open_handles(), c.link_kept ? 3 : 0);
    ClosePipes(*lib_);
  }
}

TEST_F(CommandChannelTest, RecoveryWithPipesClosedAndTheCardGone) {
  SetLastError(kErrorFileNotFound);
  EXPECT_EQ(RecoverAfterIoError(*lib_, ResIoError), ResNotConnected);

  sim::SimulatedCard &card = AddCard(1);
  ASSERT_EQ(OpenCard(*lib_), ResOk);
  ClosePipes(*lib_);
  card.Unplug();
  SetLastError(kErrorFileNotFound);
  EXPECT_EQ(RecoverAfterIoError(*lib_, ResIoError), ResCardRemoved);
  EXPECT_FALSE(state().CardFound);

  // An invalid handle is answered before anything is reopened.
  card.Replug();
  SetLastError(kErrorInvalidHandle);
  EXPECT_EQ(RecoverAfterIoError(*lib_, ResIoError), ResOtherProcess);
  EXPECT_FALSE(state().PipesOpen);
  EXPECT_EQ(card.open_handles(), 0);
}

TEST_F(CommandChannelTest, DriverInfoGivesBothWords) {
  sim::SimulatedCard &card = OpenedCard();
  // Two different words, so that swapping them would show.
  card.SetInfoWords(0x11223344, 0x00000100);
  uint32_t word0 = 0;
  uint32_t word1 = 0;

  EXPECT_EQ(QueryDriverInfo(*lib_, &word0, &word1), ResOk);

  EXPECT_EQ(word0, 0x11223344u);
  EXPECT_EQ(word1, 0x00000100u);
  EXPECT_TRUE(state().PipesOpen);
  ASSERT_EQ(card.requests().size(), 1u);
  EXPECT_EQ(card.requests()[0].pipe, "PIPE00");
  EXPECT_EQ(card.requests()[0].input.size(), kInfoBlockSize);
}

// The last error picks both the result and whether the pipes are closed. A short reply is a
// request that succeeded, so it sets no error of its own and one left by an earlier failure still
// counts: after an invalid handle the answer is ResOtherProcess and the link stays open.
TEST_F(CommandChannelTest, DriverInfoFailureDecidesBeforeClosing) {
  struct Case {
    const char *name;
    void (*fault)(sim::SimulatedCard &);
    uint32_t last_error_before;  // what an earlier failure left
    ResultCode expected;
    bool left_open;
  };
  const Case cases[] = {
      {"fails", [](sim::SimulatedCard &c) { c.FailRequest(IOCTL_GET_INFO, kErrorGenFailure); },
       kErrorFileNotFound, ResCardRemoved, false},
      {"fails, invalid handle",
       [](sim::SimulatedCard &c) { c.FailRequest(IOCTL_GET_INFO, kErrorInvalidHandle); },
       kErrorFileNotFound, ResOtherProcess, true},
      {"short reply", [](sim::SimulatedCard &c) { c.ShortenReply(IOCTL_GET_INFO, 4); },
       kErrorFileNotFound, ResCardRemoved, false},
      {"short reply after an invalid handle",
       [](sim::SimulatedCard &c) { c.ShortenReply(IOCTL_GET_INFO, 7); }, kErrorInvalidHandle,
       ResOtherProcess, true},
  };
  sim::SimulatedCard &card = AddCard(2);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(OpenCard(*lib_), ResOk);
    // Set by hand so that the check below can see closing the link end the acquisition, and
    // leaving it open keep it.
    state().Acquiring = true;
    c.fault(card);
    SetLastError(c.last_error_before);
    // Marker values: on failure the caller's words must stay as they were, not be zeroed or half
    // filled.
    uint32_t word0 = 0xAAAA;
    uint32_t word1 = 0xBBBB;

    EXPECT_EQ(QueryDriverInfo(*lib_, &word0, &word1), c.expected);

    EXPECT_EQ(word0, 0xAAAAu);
    EXPECT_EQ(word1, 0xBBBBu);
    EXPECT_EQ(state().PipesOpen, c.left_open);
    EXPECT_EQ(state().CardFound, c.left_open);
    EXPECT_EQ(state().Acquiring, c.left_open);
    EXPECT_EQ(card.open_handles(), c.left_open ? 3 : 0);
    // Rounds that keep the link leave the flag set, so it is cleared before the pipes are closed
    // for the next one.
    state().Acquiring = false;
    ClosePipes(*lib_);
  }
}

}  // namespace
}  // namespace kvq
