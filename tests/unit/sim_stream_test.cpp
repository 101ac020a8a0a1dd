// The simulated card's sample stream on PIPE02: the stream block, the ready
// query, the ring's answers (7, 12, 17), pacing on the virtual clock, and the
// counter pattern that proves nothing was lost or repeated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "protocol/driver_interface.h"
#include "protocol/firmware_protocol.h"
#include "driver/card_driver.h"
#include "sim/card_device.h"
#include "support/sim_fixture.h"

namespace kvq::testing {
namespace {

// 6 MHz and buffers of 6000 words: buffer k is complete 1 ms * (k + 1) after
// the start.
constexpr uint32_t kBufferWords = 6000;
constexpr uint32_t kPacketWords = 500;
constexpr uint64_t kBufferMicros = 1000;

class SimStreamTest : public SimCardTest {
 protected:
  sim::SimulatedCard &StartCounter(uint32_t ring = 16, sim::Pace pace = sim::Pace::kRealtime) {
    sim::CardSettings settings;
    settings.signal = sim::Signal::kCounter;
    settings.ring = ring;
    settings.pace = pace;
    sim::SimulatedCard &card = AddCard(settings);
    EXPECT_TRUE(OpenPipes(card));
    // 6 MHz, one channel, packets of 500 words: the card sends whole
    // packets, and a buffer is twelve of them.
    EXPECT_EQ(Exchange({PacketMarker, CMD_SET_PARAMETERS, 6, 0, 0, 0, 0xE8, 0x03}),
              std::vector<uint8_t>{0});
    EXPECT_EQ(BeginStream(kBufferWords, kPacketWords), 0u);
    EXPECT_EQ(Write({PacketMarker, CMD_START_STREAM}), 0u);
    start_ = clock_.NowMicros();
    return card;
  }

  // Reads one buffer and checks that it holds words first..first+n-1 of the
  // counter pattern.
  void ExpectCounterBuffer(uint64_t first_word, bool last = false) {
    std::vector<uint8_t> buffer;
    uint32_t returned = 0;
    ASSERT_EQ(ReadBuffer(&buffer, last, &returned), 0u);
    ASSERT_EQ(returned, 2 * kBufferWords);
    for (size_t n = 0; n < kBufferWords; ++n) {
      ASSERT_EQ(WordAt(buffer, n), static_cast<uint16_t>(first_word + n)) << "word " << n;
    }
  }

  uint64_t Elapsed() { return clock_.NowMicros() - start_; }

  uint64_t start_ = 0;
};

TEST_F(SimStreamTest, StreamBeginRejectsSizesThatMakeNoSense) {
  sim::SimulatedCard &card = AddCard(2);
  ASSERT_TRUE(OpenPipes(card));
  struct Case {
    uint32_t samples, bytes, packet;
  } cases[] = {{0, 0, 512},         {16384, 0, 512},       {16384, 32766, 512},
               {16384, 32768, 0},   {0x80000000u, 0, 512}, {(64u << 20) / 2 + 1, 64u << 20, 512},
               {(64u << 20), 128u << 20, 512}};
  for (const Case &c : cases) {
    StreamBlock block{};
    block.BufferSamples = c.samples;
    block.BufferBytes = c.bytes;
    block.PacketSamples = c.packet;
    EXPECT_EQ(Control(2, IOCTL_STREAM_BEGIN, &block, 28, &block, 28), kErrorInvalidParameter)
        << c.samples << " " << c.bytes << " " << c.packet;
  }
  StreamBlock block{};
  EXPECT_EQ(Control(2, IOCTL_STREAM_BEGIN, &block, 24, &block, 28), kErrorInvalidParameter);

  // The largest buffer is accepted; in and out are the same memory, the
  // counters come back cleared and the rest as it was sent.
  block = {11, (32u << 20), (64u << 20), 512, 0xDEAD, 0xBEEF, 66};
  uint32_t returned = 0;
  ASSERT_EQ(Control(2, IOCTL_STREAM_BEGIN, &block, 28, &block, 28, &returned), 0u);
  EXPECT_EQ(returned, 28u);
  EXPECT_EQ(block.BlockWord0, 11u);
  EXPECT_EQ(block.BufferBytes, 64u << 20);
  EXPECT_EQ(block.StreamCount1, 0u);
  EXPECT_EQ(block.StreamCount2, 0u);
  EXPECT_EQ(block.BlockWord6, 66u);
}

TEST_F(SimStreamTest, BufferReadsFailWithSevenOutsideAStream) {
  sim::SimulatedCard &card = AddCard(2);
  ASSERT_TRUE(OpenPipes(card));
  std::vector<uint8_t> buffer(64);
  for (uint32_t code : {IOCTL_READ_BUFFER, IOCTL_READ_LAST_BUFFER}) {
    EXPECT_EQ(Control(2, code, nullptr, 0, buffer.data(), 64), kErrorNotStarted);
  }
  ASSERT_EQ(BeginStream(kBufferWords), 0u);
  StreamBlock block{};
  ASSERT_EQ(EndStream(&block), 0u);
  for (bool last : {false, true}) EXPECT_EQ(ReadBuffer(&buffer, last), kErrorNotStarted);
  EXPECT_EQ(clock_.NowMicros(), 1'000'000u) << "7 comes at once";
}

TEST_F(SimStreamTest, BufferReadWantsRoomForAWholeBuffer) {
  StartCounter();
  std::vector<uint8_t> buffer(2 * kBufferWords - 1);
  EXPECT_EQ(Control(2, IOCTL_READ_BUFFER, nullptr, 0, buffer.data(),
                    static_cast<uint32_t>(buffer.size())),
            kErrorInsufficientBuffer);
  {
    SCOPED_TRACE("nothing was consumed");
    ExpectCounterBuffer(0);
  }
}

TEST_F(SimStreamTest, RealtimeReadsWaitUntilTheirBufferIsDue) {
  StartCounter();
  ExpectCounterBuffer(0);
  EXPECT_EQ(Elapsed(), kBufferMicros);
  ExpectCounterBuffer(kBufferWords);
  EXPECT_EQ(Elapsed(), 2 * kBufferMicros);

  // Buffers that are already complete come at once.
  clock_.Advance(3 * kBufferMicros + 400);
  for (uint64_t k = 2; k < 5; ++k) ExpectCounterBuffer(k * kBufferWords);
  EXPECT_EQ(Elapsed(), 5 * kBufferMicros + 400);
  ExpectCounterBuffer(5 * kBufferWords);
  EXPECT_EQ(Elapsed(), 6 * kBufferMicros);
}

TEST_F(SimStreamTest, CounterRunsOnAcrossBuffersAndWraps) {
  StartCounter();
  // 12 buffers of 6000 words pass word 65536: the pattern wraps with them.
  for (uint64_t k = 0; k < 12; ++k) ExpectCounterBuffer(k * kBufferWords);
}

TEST_F(SimStreamTest, OverrunFailsOnceWithTwelveThenResumesAtTheOldestBufferHeld) {
  StartCounter(/*ring=*/4);
  ExpectCounterBuffer(0);
  ExpectCounterBuffer(kBufferWords);
  // At 12 ms buffers 0 to 11 are complete; the ring holds 8 to 11, so 2 to 7
  // were overwritten unread.
  clock_.Advance(10 * kBufferMicros);
  std::vector<uint8_t> buffer;
  EXPECT_EQ(ReadBuffer(&buffer), kErrorOverwritten);
  for (uint64_t k = 8; k < 13; ++k) ExpectCounterBuffer(k * kBufferWords);

  StreamBlock block{};
  ASSERT_EQ(EndStream(&block), 0u);
  EXPECT_EQ(block.StreamCount2, 6 * kBufferWords) << "samples lost to the overrun";
  EXPECT_EQ(block.StreamCount1, 13 * kBufferWords) << "samples received by 13 ms";
}

TEST_F(SimStreamTest, ReadLastBufferGivesTheNewestAndSkipsWithoutLoss) {
  StartCounter(/*ring=*/4);
  clock_.Advance(3 * kBufferMicros + 10);
  ExpectCounterBuffer(2 * kBufferWords, /*last=*/true);
  {
    SCOPED_TRACE("reading goes on after the newest");
    ExpectCounterBuffer(3 * kBufferWords);
  }
  // Now at 4 ms. At 14 ms buffers 0 to 13 are complete and the ring holds 10
  // to 13: an overflowed ring is no error for the newest buffer, but the
  // overwritten ones count as lost.
  clock_.Advance(10 * kBufferMicros);
  ExpectCounterBuffer(13 * kBufferWords, /*last=*/true);
  EXPECT_EQ(Elapsed(), 14 * kBufferMicros);

  StreamBlock block{};
  ASSERT_EQ(EndStream(&block), 0u);
  EXPECT_EQ(block.StreamCount2, 6 * kBufferWords)
      << "buffers 4..9 were overwritten, 10..12 only skipped";
}

TEST_F(SimStreamTest, SeventeenWhenNothingCompletesWithinASecond) {
  sim::SimulatedCard &card = AddCard(2);
  ASSERT_TRUE(OpenPipes(card));
  ASSERT_EQ(BeginStream(kBufferWords), 0u);
  std::vector<uint8_t> buffer;
  // Begun, but the card was never told to start.
  for (bool last : {false, true}) {
    uint64_t before = clock_.NowMicros();
    EXPECT_EQ(ReadBuffer(&buffer, last), kErrorNotReady);
    EXPECT_EQ(clock_.NowMicros() - before, driver::kBufferWaitMicros);
  }

  // First generation at 1250 Hz: a buffer of 2500 words (ten packets of 250)
  // takes 2 s.
  ClosePipes();
  sim::SimulatedCard &slow = AddCard(1);
  ASSERT_TRUE(OpenPipes(slow));
  ASSERT_EQ(Exchange({PacketMarker, CMD_SET_PARAMETERS, 0xC0, 0xE0, 1, 0xF4, 0x01}),
            std::vector<uint8_t>{0});
  ASSERT_EQ(BeginStream(2500, 250), 0u);
  ASSERT_EQ(Write({PacketMarker, CMD_START_STREAM}), 0u);
  uint64_t start = clock_.NowMicros();
  EXPECT_EQ(ReadBuffer(&buffer), kErrorNotReady);
  EXPECT_EQ(clock_.NowMicros() - start, 1'000'000u);
  EXPECT_EQ(ReadBuffer(&buffer), 0u);
  EXPECT_EQ(clock_.NowMicros() - start, 2'000'000u);

  // After the stop nothing more comes.
  EXPECT_EQ(Exchange({PacketMarker, CMD_STOP}).size(), 9u);
  EXPECT_EQ(ReadBuffer(&buffer), kErrorNotReady);
}

TEST_F(SimStreamTest, FreeRunningGivesEveryReadAFullBufferAtOnce) {
  StartCounter(/*ring=*/2, sim::Pace::kFree);
  for (uint64_t k = 0; k < 20; ++k) ExpectCounterBuffer(k * kBufferWords, /*last=*/k % 3 == 0);
  EXPECT_EQ(Elapsed(), 0u);
  std::vector<uint8_t> stop = Exchange({PacketMarker, CMD_STOP});
  ASSERT_EQ(stop.size(), 9u);
  EXPECT_EQ(stop[1] | stop[2] << 8, 20 * kBufferWords / kPacketWords) << "packets sent";
  StreamBlock block{};
  ASSERT_EQ(EndStream(&block), 0u);
  EXPECT_EQ(block.StreamCount1, 20 * kBufferWords);
  EXPECT_EQ(block.StreamCount2, 0u);
}

TEST_F(SimStreamTest, StopCountsWhatTheCardSentAndTheDriverReceived) {
  StartCounter();
  clock_.Advance(10'000);  // 60000 words
  ExpectCounterBuffer(0);
  std::vector<uint8_t> stop = Exchange({PacketMarker, CMD_STOP});
  ASSERT_EQ(stop.size(), 9u);
  EXPECT_EQ(stop, (std::vector<uint8_t>{0, 120, 0, 0, 0, 0, 0, 0, 0})) << "60000 / 500 packets";
  clock_.Advance(5'000);  // nothing arrives after the stop
  StreamBlock block{};
  ASSERT_EQ(EndStream(&block), 0u);
  EXPECT_EQ(block.StreamCount1, 60000u);
  EXPECT_EQ(block.StreamCount2, 0u);
}

TEST_F(SimStreamTest, ClosingTheStreamPipeEndsTheDriversStream) {
  sim::SimulatedCard &card = StartCounter();
  ExpectCounterBuffer(0);
  platform_->CloseHandle(pipes_[2]);
  pipes_[2] = platform_->CreateFile((card.path() + "\\PIPE02").c_str(), kFileAttributeNormal);
  ASSERT_NE(pipes_[2], nullptr);
  std::vector<uint8_t> buffer;
  EXPECT_EQ(ReadBuffer(&buffer), kErrorNotStarted);
}

TEST_F(SimStreamTest, SecondGenerationIsReadyASetTimeAfterStreamBegin) {
  sim::SimulatedCard &card = AddCard(2);
  ASSERT_TRUE(OpenPipes(card));
  auto poll = [this] {
    uint8_t block[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    uint32_t returned = 0;
    EXPECT_EQ(Control(0, IOCTL_GET_READY, block, 8, block, 8, &returned), 0u);
    EXPECT_EQ(returned, 8u);
    EXPECT_EQ(block[7], 7) << "the other bytes come back as sent";
    return block[0] == 1;
  };
  EXPECT_FALSE(poll()) << "no stream, not ready";

  ASSERT_EQ(BeginStream(16384), 0u);
  clock_.Advance(sim::kDefaultReadyMillis * 1000 - 1);
  EXPECT_FALSE(poll());
  clock_.Advance(1);
  EXPECT_TRUE(poll());

  card.ReadyAtPoll(3);
  ASSERT_EQ(BeginStream(16384), 0u);
  EXPECT_EQ(card.ready_polls(), 0);
  EXPECT_FALSE(poll());
  EXPECT_FALSE(poll());
  EXPECT_TRUE(poll());
  EXPECT_EQ(card.ready_polls(), 3);

  card.ReadyAfterMillis(0);
  ASSERT_EQ(BeginStream(16384), 0u);
  EXPECT_TRUE(poll());

  card.NeverReady();
  ASSERT_EQ(BeginStream(16384), 0u);
  clock_.Advance(10'000'000);
  EXPECT_FALSE(poll());

  uint8_t block[8] = {};
  EXPECT_EQ(Control(0, IOCTL_GET_READY, block, 4, block, 8), kErrorInvalidParameter);
}

TEST_F(SimStreamTest, FirstGenerationIsReadyAtOnce) {
  sim::SimulatedCard &card = AddCard(1);
  ASSERT_TRUE(OpenPipes(card));
  ASSERT_EQ(BeginStream(1024), 0u);
  uint8_t block[8] = {};
  ASSERT_EQ(Control(0, IOCTL_GET_READY, block, 8, block, 8), 0u);
  EXPECT_EQ(block[0], 1);
}

TEST_F(SimStreamTest, ShortenedBufferReadWritesOnlyThatMuch) {
  sim::SimulatedCard &card = StartCounter();
  card.ShortenReply(IOCTL_READ_BUFFER, 2 * kBufferWords - 2);
  std::vector<uint8_t> buffer(2 * kBufferWords, 0xEE);
  uint32_t returned = 0;
  ASSERT_EQ(Control(2, IOCTL_READ_BUFFER, nullptr, 0, buffer.data(), 2 * kBufferWords, &returned),
            0u);
  EXPECT_EQ(returned, 2 * kBufferWords - 2);
  EXPECT_EQ(WordAt(buffer, kBufferWords - 2), kBufferWords - 2);
  EXPECT_EQ(WordAt(buffer, kBufferWords - 1), 0xEEEE);
  {
    SCOPED_TRACE("the short buffer still counted as handed out");
    ExpectCounterBuffer(kBufferWords);
  }
}

}  // namespace
}  // namespace kvq::testing
