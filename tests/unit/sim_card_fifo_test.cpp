// The strict card FIFO on a virtual clock: samples made at the programmed
// rate, moved into the host's transfers packet by packet, a short packet
// ending a transfer, whole packets dropped when the FIFO is full, and a late
// wake that replays what the waiting transfers would have taken.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "protocol/firmware_protocol.h"
#include "protocol/little_endian.h"
#include "sim/card_fifo.h"
#include "sim/firmware.h"

namespace kvq::sim {
namespace {

// At 6 MS/s, 10 ms make 60000 words: the card packets of 256 words whose
// first word exists by then.
constexpr uint64_t kPacketsBy10Ms = (60000 - 1) / 256 + 1;

class CardFifoTest : public ::testing::Test {
 protected:
  // A second-generation card at 6 MS/s (half rate when `half`) with card
  // packets of `packet_bytes`, streaming from t = 0.
  void Start(uint16_t packet_bytes, CardFifoOptions options = {}, bool half = false) {
    settings_.generation = 2;
    settings_.signal = Signal::kCounter;
    clock_.SetMillis(0);
    firmware_ = std::make_unique<Firmware>(settings_, clock_);
    Reply reply;
    uint8_t set[] = {PacketMarker, CMD_SET_PARAMETERS, 6, static_cast<uint8_t>(half ? 0x04 : 0),
                     0, 0, static_cast<uint8_t>(packet_bytes), static_cast<uint8_t>(packet_bytes >> 8)};
    ASSERT_TRUE(firmware_->Handle(set, sizeof set, nullptr, &reply));
    ASSERT_EQ(reply.bytes[0], 0);
    fifo_ = std::make_unique<CardFifo>(*firmware_, options);
    uint8_t start[] = {PacketMarker, CMD_START_STREAM};
    firmware_->Handle(start, sizeof start, nullptr, &reply);
    fifo_->Restart();
  }

  // A transfer of `bytes`, queued now.
  uint64_t Queue(uint32_t bytes) {
    buffers_.emplace_back(bytes);
    return fifo_->Queue(buffers_.back().data(), bytes, clock_.NowMicros());
  }

  void At(uint64_t micros) {
    clock_.SetMillis(0);
    clock_.Advance(micros);
    fifo_->Advance(micros);
  }

  // The words of transfer `index` (in queue order) hold the counter from
  // `first` on.
  void ExpectCounter(size_t index, uint32_t bytes, uint64_t first) {
    const std::vector<uint8_t> &b = buffers_[index];
    for (uint32_t i = 0; i < bytes / 2; ++i) {
      ASSERT_EQ(LoadLe16(b.data() + 2 * i), static_cast<uint16_t>(first + i)) << "word " << i;
    }
  }

  std::vector<FifoCompletion> Completions() {
    std::vector<FifoCompletion> out;
    FifoCompletion c;
    while (fifo_->TakeCompleted(&c)) out.push_back(c);
    return out;
  }

  VirtualClock clock_;
  CardSettings settings_;
  std::unique_ptr<Firmware> firmware_;
  std::unique_ptr<CardFifo> fifo_;
  std::deque<std::vector<uint8_t>> buffers_;
};

TEST_F(CardFifoTest, ATransferCompletesWhenItsLastWordIsMadeNotBefore) {
  Start(512);
  uint64_t id = Queue(64 * 1024);  // 32768 words: 5461.33 µs of the stream
  EXPECT_EQ(fifo_->NextDue(), 5462u);
  At(5461);
  EXPECT_TRUE(Completions().empty());
  At(5462);
  std::vector<FifoCompletion> done = Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].id, id);
  EXPECT_EQ(done[0].bytes, 64u * 1024);
  EXPECT_FALSE(done[0].babble);
  ExpectCounter(0, 64 * 1024, 0);
  EXPECT_EQ(fifo_->packets_sent(), 128u);
  EXPECT_EQ(fifo_->packets_dropped(), 0u);
}

TEST_F(CardFifoTest, ACardPacketThatIsNotWholeUsbPacketsEndsTheTransferShort) {
  Start(1000);  // 512 + a short 488
  Queue(64 * 1024);
  Queue(64 * 1024);
  At(1000);  // 6000 words: 12 card packets made
  std::vector<FifoCompletion> done = Completions();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].bytes, 1000u);
  EXPECT_EQ(done[1].bytes, 1000u);
  ExpectCounter(0, 1000, 0);
  ExpectCounter(1, 1000, 500);
  // The other ten wait in the FIFO for the next transfers.
  EXPECT_EQ(fifo_->fifo_used(), 10u * 1000);
}

TEST_F(CardFifoTest, AFullFifoDropsWholePacketsAndKeepsTheOldest) {
  CardFifoOptions options;
  options.fifo_bytes = 4096;  // eight packets of 512 bytes
  Start(512, options);
  At(10'000);  // 60000 words made, nobody reading
  EXPECT_EQ(fifo_->fifo_used(), 4096u);
  EXPECT_EQ(fifo_->packets_dropped(), kPacketsBy10Ms - 8);
  Queue(4096);
  At(10'000);
  ASSERT_EQ(Completions().size(), 1u);
  ExpectCounter(0, 4096, 0);  // what the FIFO held: the first eight packets
  Reply reply;
  fifo_->WriteStopCounters(&reply);
  EXPECT_EQ(LoadLe32(reply.bytes.data() + 1), 8u);
  EXPECT_EQ(LoadLe32(reply.bytes.data() + 5), (kPacketsBy10Ms - 8) * 256);
}

TEST_F(CardFifoTest, ALateWakeFillsTheTransfersThatWereWaitingFirst) {
  CardFifoOptions options;
  options.fifo_bytes = 4096;
  Start(512, options);
  // Four transfers of 8 KiB wait from t = 0; the card's owner wakes only
  // after 10 ms. A real card's DMA filled them as the samples came (16384
  // words, 2.7 ms), so only what came after them met the full FIFO.
  for (int i = 0; i < 4; ++i) Queue(8192);
  At(10'000);
  std::vector<FifoCompletion> done = Completions();
  ASSERT_EQ(done.size(), 4u);
  for (size_t i = 0; i < 4; ++i) ExpectCounter(i, 8192, i * 4096);
  EXPECT_EQ(fifo_->packets_dropped(), kPacketsBy10Ms - 64 - 8);
  // What the FIFO held waits for the next transfer, however late.
  clock_.SetMillis(20);
  Queue(512);
  At(20'000);
  ASSERT_EQ(Completions().size(), 1u);
  ExpectCounter(4, 512, 64 * 256);
}

TEST_F(CardFifoTest, ATransferQueuedLateTakesOnlyWhatWasMadeAfterTheFifoFilled) {
  CardFifoOptions options;
  options.fifo_bytes = 1024;
  Start(512, options);
  clock_.SetMillis(5);
  Queue(2048);  // queued at 5 ms: the FIFO had been full since the start
  At(5'000);
  // It took the two held packets at once; the next two are made after 5 ms.
  EXPECT_TRUE(Completions().empty());
  At(5'120);  // 30720 words: packets 118 and 119 are made after 5 ms
  std::vector<FifoCompletion> done = Completions();
  ASSERT_EQ(done.size(), 1u);
  ExpectCounter(0, 1024, 0);
  const uint64_t resumed = LoadLe16(buffers_[0].data() + 1024);
  EXPECT_EQ(resumed, static_cast<uint16_t>(fifo_->packets_dropped() * 256 + 512));
}

TEST_F(CardFifoTest, BabbleCancelStopAndFreeRunning) {
  Start(512);
  // A transfer that is not whole USB packets cannot take the first one.
  Queue(100);
  At(100);
  std::vector<FifoCompletion> done = Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].babble);
  EXPECT_EQ(done[0].bytes, 100u);

  // A cancelled transfer keeps what it already had.
  uint64_t id = Queue(64 * 1024);
  At(200);
  uint32_t bytes = 0;
  ASSERT_TRUE(fifo_->Cancel(id, &bytes));
  EXPECT_GT(bytes, 0u);
  EXPECT_EQ(bytes % 512, 0u);
  EXPECT_FALSE(fifo_->Cancel(id, &bytes));

  // After the stop no word is made: a transfer that needs more never ends.
  Reply reply;
  uint8_t stop[] = {PacketMarker, CMD_STOP};
  firmware_->Handle(stop, sizeof stop, nullptr, &reply);
  Queue(1024 * 1024);
  EXPECT_EQ(fifo_->NextDue(), 0u);
  At(1'000'000);
  EXPECT_TRUE(Completions().empty());

  // Free-running: the words are there as soon as they are asked for.
  CardFifoOptions free;
  free.free_running = true;
  buffers_.clear();
  Start(512, free);
  Queue(256 * 1024);
  fifo_->Advance(clock_.NowMicros());
  done = Completions();
  ASSERT_EQ(done.size(), 1u);
  ExpectCounter(0, 256 * 1024, 0);
}

TEST_F(CardFifoTest, SlowStreamsArriveInUsbPacketsAsTheyAreMade) {
  // 3 MS/s, card packets of 1024 bytes: each USB packet of 512 bytes moves
  // as soon as its 256 words exist, without waiting for the card packet.
  Start(1024, {}, /*half=*/true);
  Queue(512);
  Queue(512);
  EXPECT_EQ(fifo_->NextDue(), 86u);  // 256 words at 3 MS/s: 85.3 µs
  At(86);
  EXPECT_EQ(Completions().size(), 1u);
  At(171);
  EXPECT_EQ(Completions().size(), 1u);
  ExpectCounter(1, 512, 256);
  EXPECT_EQ(fifo_->packets_sent(), 1u);
  EXPECT_EQ(fifo_->words_sent(), 512u);
}

}  // namespace
}  // namespace kvq::sim
