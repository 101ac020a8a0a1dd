// KVQUSB_SetOptimalAcqParameters: the first generation's derived set, the
// second generation's fixed set, what a refused call leaves in the record, and
// that the derived sets are ones KVQUSB_SetParameters accepts.
#include "acquisition/optimal_parameters.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

#include "acquisition/parameters.h"
#include "device/discovery.h"
#include "support/record_bytes.h"
#include "support/sim_fixture.h"

namespace kvq {
namespace {

using testing::Bytes;
using testing::ExpectOnlyChanged;
using testing::RecordBytes;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compares doubles by bit pattern, so a NaN left in place counts as unchanged, where == would call
// it different, and an expected result must match to the last bit.
uint64_t Bits(double value) { return std::bit_cast<uint64_t>(value); }

// A record whose every byte holds a pattern.
CardRecord Patterned() { return testing::PatternedRecord(0xC3, 29); }

// StreamFlags, StreamOption1 and StreamOption2: bytes 17 to 19.
const testing::Span kStreamBytes{offsetof(CardRecord, Link) + 1, 3};

// Runs KVQUSB_SetOptimalAcqParameters against a simulated card. A test first sets card_, through
// Locate or by hand, since ExpectOnlyComputed reads that card's request log through it.
class OptimalParametersTest : public testing::SimTest {
 protected:
  // The card is already located on return with nothing in its request log, so a test may go
  // straight to ExpectOnlyComputed without clearing the log.
  sim::SimulatedCard &Locate(int generation) {
    card_ = &AddLocatedCard(generation);
    return *card_;
  }

  // The first generation's inputs in an otherwise patterned record.
  static CardRecord Request(double frequency, uint16_t frame_length,
                            uint16_t max_packet_size = 512) {
    // The bytes not set below keep the pattern, so a stray write to another field shows up in
    // ExpectOnlyChanged. The default largest packet size of 512 leaves room for the biggest
    // derived packet, 504 at 500000 Hz with frames of 4.
    CardRecord record = Patterned();
    record.SamplingFrequency = frequency;
    record.FrameLength = frame_length;
    record.MaxPacketSize = max_packet_size;
    return record;
  }

  // Nothing reached the card, the pipes and the snapshot are as they were.
  void ExpectOnlyComputed(bool pipes_open, const ParameterSnapshot &snapshot) {
    // Holds only if the log was cleared after any call that talks to the card, such as OpenCard or
    // SetParameters.
    EXPECT_TRUE(card_->requests().empty());
    EXPECT_EQ(state().PipesOpen, pipes_open);
    // The snapshot is compared field by field, its doubles through Bits. A field added to
    // ParameterSnapshot has to be added here too, or a change to it goes unnoticed.
    const ParameterSnapshot &now = state().ParameterSnapshot;
    EXPECT_EQ(now.SpeedAndStream, snapshot.SpeedAndStream);
    EXPECT_EQ(now.MaxPacketSize, snapshot.MaxPacketSize);
    EXPECT_EQ(now.FrameLength, snapshot.FrameLength);
    EXPECT_EQ(now.BufferLength, snapshot.BufferLength);
    EXPECT_EQ(now.PacketSize, snapshot.PacketSize);
    EXPECT_EQ(Bits(now.SamplingFrequency), Bits(snapshot.SamplingFrequency));
    EXPECT_EQ(Bits(now.ActualFrequency), Bits(snapshot.ActualFrequency));
    EXPECT_EQ(Bits(now.BufferRate), Bits(snapshot.BufferRate));
  }

  sim::SimulatedCard *card_ = nullptr;
};

struct Row {
  double frequency;
  uint16_t frame_length;
  uint32_t divider;
  double actual;
  uint16_t packet_size;
  uint32_t buffer_length;
  double rate;
};
// Covers both ends of the frequency range, 1250 and 500000 Hz. The divider is rounded up, not to
// the nearest: 333333 Hz gives 30.00003 and so 31, which keeps the actual frequency from exceeding
// the requested one.
constexpr Row kFirstGenerationRows[] = {
    {1250, 1, 8000, 1250, 2, 124, 10.080645161290322},
    {1250, 4, 8000, 1250, 4, 248, 5.040322580645161},
    {3000, 1, 3334, 2999.4001199760046, 4, 248, 12.094355322483889},
    {10000, 2, 1000, 10000, 12, 744, 13.440860215053764},
    {44100, 1, 227, 44052.86343612335, 45, 2790, 15.789556787140985},
    {44100, 2, 227, 44052.86343612335, 46, 2852, 15.44630555263792},
    {44100, 4, 227, 44052.86343612335, 48, 2976, 14.802709487944673},
    {333333, 1, 31, 322580.6451612903, 323, 20026, 16.10809173880407},
    {500000, 1, 20, 500000, 501, 31062, 16.09683858090271},
    {500000, 4, 20, 500000, 504, 31248, 16.001024065540193},
};

TEST_F(OptimalParametersTest, FirstGenerationRows) {
  Locate(1);
  for (const Row &row : kFirstGenerationRows) {
    SCOPED_TRACE(::testing::Message() << row.frequency << " Hz, frame " << row.frame_length);
    CardRecord record = Request(row.frequency, row.frame_length);
    const CardRecord before = record;
    ASSERT_EQ(SetOptimalAcqParameters(*lib_, &record), ResOk);
    EXPECT_EQ(ClockDivider(row.frequency), row.divider);
    // The expected doubles are exact, so a change in the order of the divisions behind
    // ActualFrequency or BufferRate can fail here through the last bit alone.
    EXPECT_EQ(Bits(record.ActualFrequency), Bits(row.actual));
    EXPECT_EQ(record.PacketSize, row.packet_size);
    EXPECT_EQ(record.BufferLength, row.buffer_length);
    EXPECT_EQ(Bits(record.BufferRate), Bits(row.rate));
    // The request stays, so that KVQUSB_SetParameters finds the same divider.
    EXPECT_EQ(Bits(record.SamplingFrequency), Bits(row.frequency));
    ExpectOnlyChanged(before, record,
                      {KVQ_FIELD(ActualFrequency), KVQ_FIELD(PacketSize),
                       KVQ_FIELD(BufferLength), KVQ_FIELD(BufferRate)});
  }
  // Checked once after the loop: requests pile up in the log, so one made for any row would still
  // be there.
  ExpectOnlyComputed(false, ParameterSnapshot{});
  ExpectInvariants();
}

// The packet size is the exact ceiling of 10000000 / (999 x divider), rounded
// up to whole frames, for every divider the card has.
TEST_F(OptimalParametersTest, PacketSizeForEveryDivider) {
  Locate(1);
  // Dividers 20 to 8000 are the frequencies 500000 down to 1250 Hz, the whole accepted range.
  for (uint32_t divider = 20; divider <= 8000; ++divider) {
    const double frequency = kBaseClockHz / divider;
    // The quotient is already rounded to a double. Dividing the clock by it again must not land
    // just above the whole number, or rounding up would give divider + 1.
    ASSERT_EQ(ClockDivider(frequency), divider);
    for (uint16_t frame_length : {uint16_t{1}, uint16_t{2}, uint16_t{4}}) {
      CardRecord record = Request(frequency, frame_length);
      ASSERT_EQ(SetOptimalAcqParameters(*lib_, &record), ResOk) << divider;
      // Integer ceiling, free of floating-point error. For divider 3334, 999 x 3334 = 3330666 and
      // (10000000 + 3330665) / 3330666 = 4. The largest sum stays below 18 million, well inside 32
      // bits.
      uint32_t packets = (10000000u + 999u * divider - 1) / (999u * divider);
      // Rounds up to a multiple of the frame length: 45 with frames of 4 becomes (45 + 3) / 4 = 12
      // frames, which is 48.
      packets = (packets + frame_length - 1) / frame_length * frame_length;
      ASSERT_EQ(record.PacketSize, packets) << "divider " << divider << ", frame " << frame_length;
      ASSERT_EQ(record.BufferLength, 62u * packets);
      ASSERT_EQ(Bits(record.ActualFrequency), Bits(frequency));
    }
  }
}

// 3000 Hz needs packets of 4, not 3: 2999.40 Hz is more than 3 x 999.
TEST_F(OptimalParametersTest, RoundsUpPastTheBandwidthBound) {
  Locate(1);
  CardRecord record = Request(3000, 1);
  ASSERT_EQ(SetOptimalAcqParameters(*lib_, &record), ResOk);
  EXPECT_EQ(record.PacketSize, 4);
  const double actual = record.ActualFrequency;  // a copy: the field is unaligned
  EXPECT_GT(actual, 3 * 999);
  EXPECT_LE(actual, 4 * 999);
}

// Each derived set passes every rule of KVQUSB_SetParameters on a full-speed
// link (the stricter one) with either largest packet size.
TEST_F(OptimalParametersTest, DerivedSetsAreAccepted) {
  Locate(1);
  // The largest packet size in the table is 504, so both limits leave room for each row.
  for (uint16_t max_packet_size : {uint16_t{511}, uint16_t{512}}) {
    for (const Row &row : kFirstGenerationRows) {
      SCOPED_TRACE(::testing::Message() << row.frequency << " Hz, frame " << row.frame_length
                                        << ", largest packet " << max_packet_size);
      CardRecord record = Request(row.frequency, row.frame_length, max_packet_size);
      // Request leaves pattern bytes in this field, so full speed has to be set explicitly.
      record.Link.HighSpeed = 0;
      ASSERT_EQ(SetOptimalAcqParameters(*lib_, &record), ResOk);
      const CardRecord derived = record;
      ASSERT_EQ(SetParameters(*lib_, &record), ResOk);
      EXPECT_EQ(RecordBytes(record), RecordBytes(derived));  // the same outputs again
    }
  }
  ExpectInvariants();
}

struct Refusal {
  const char *name;
  double frequency;
  uint16_t frame_length;
  ResultCode result;
};
// The frequency itself has to be range-checked, not just the divider: 500000.001 Hz gives
// 19.99999996, which rounds up to the valid divider 20. The row with NaN and a frame of 3 breaks
// two rules and fixes which one is reported first.
constexpr Refusal kRefusals[] = {
    {"+infinity", kInf, 1, ResBadFrequency},
    {"-infinity", -kInf, 1, ResBadFrequency},
    {"NaN", kNaN, 1, ResBadFrequency},
    {"just below the lowest", 1249.999, 1, ResBadFrequency},
    {"just above the highest", 500000.001, 1, ResBadFrequency},
    {"zero", 0, 1, ResBadFrequency},
    {"frequency before frame length", kNaN, 3, ResBadFrequency},
    {"frame of 3", 3000, 3, ResBadFrameLength},
    {"frame of 0", 3000, 0, ResBadFrameLength},
    {"frame of 8", 3000, 8, ResBadFrameLength},
};

TEST_F(OptimalParametersTest, RefusalsWriteNothing) {
  Locate(1);
  for (const Refusal &refusal : kRefusals) {
    CardRecord record = Request(refusal.frequency, refusal.frame_length);
    // Taken as raw bytes, so the NaN rows compare equal when nothing was written.
    const Bytes before = RecordBytes(record);
    EXPECT_EQ(SetOptimalAcqParameters(*lib_, &record), refusal.result) << refusal.name;
    EXPECT_EQ(RecordBytes(record), before) << refusal.name;
  }
  ExpectOnlyComputed(false, ParameterSnapshot{});
}

TEST_F(OptimalParametersTest, StateRefusalsWriteNothing) {
  // Added but not located, unlike the card from Locate, which is what makes the first call answer
  // ResNotConnected. card_ is set by hand for ExpectOnlyComputed.
  sim::SimulatedCard &card = AddCard(1);
  card_ = &card;
  CardRecord record = Request(3000, 1);
  const Bytes before = RecordBytes(record);
  EXPECT_EQ(SetOptimalAcqParameters(*lib_, &record), ResNotConnected);
  EXPECT_EQ(RecordBytes(record), before);

  ASSERT_EQ(OpenCard(*lib_), ResOk);
  card.ClearLog();
  // Set by hand with no transfer behind it, and taken back before the pipes are closed.
  state().Acquiring = true;
  EXPECT_EQ(SetOptimalAcqParameters(*lib_, &record), ResTransferStarted);
  EXPECT_EQ(RecordBytes(record), before);
  ExpectOnlyComputed(true, ParameterSnapshot{});
  state().Acquiring = false;
  ClosePipes(*lib_);
}

// A packet size above the largest the link takes: refused, with the derived
// set already in the record.
TEST_F(OptimalParametersTest, PacketSizeAboveTheLargest) {
  Locate(1);
  struct Case {
    double frequency;
    uint16_t max_packet_size;
    ResultCode result;
  };
  // The limit itself is allowed: 44100 Hz needs packets of 45, which 45 admits and 44 does not.
  const Case cases[] = {
      {3000, 0, ResBadPacketSize},
      {44100, 44, ResBadPacketSize},  // needs 45
      {44100, 45, ResOk},
      {500000, 500, ResBadPacketSize},  // needs 501
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frequency << " Hz, largest " << c.max_packet_size);
    CardRecord record = Request(c.frequency, 1, c.max_packet_size);
    const CardRecord before = record;
    EXPECT_EQ(SetOptimalAcqParameters(*lib_, &record), c.result);
    // Expected values are worked out here because they hold for accepted and refused cases alike.
    // Frames of 1 need no rounding to whole frames: 3000 Hz gives 2999.40 / 999 = 3.002, so 4.
    const double actual = kBaseClockHz / ClockDivider(c.frequency);
    const auto packet_size = static_cast<uint16_t>(std::ceil(actual / 999));
    EXPECT_EQ(Bits(record.ActualFrequency), Bits(actual));
    EXPECT_EQ(record.PacketSize, packet_size);
    EXPECT_EQ(record.BufferLength, 62u * packet_size);
    EXPECT_EQ(Bits(record.BufferRate), Bits(actual / (62u * packet_size)));
    ExpectOnlyChanged(before, record,
                      {KVQ_FIELD(ActualFrequency), KVQ_FIELD(PacketSize),
                       KVQ_FIELD(BufferLength), KVQ_FIELD(BufferRate)});
  }
}

// The first generation does not read HighSpeed: the set meets full speed.
TEST_F(OptimalParametersTest, FirstGenerationIgnoresHighSpeed) {
  Locate(1);
  Bytes outputs[2];
  for (uint32_t high_speed : {0u, 0xFFFFFFFFu}) {
    CardRecord record = Request(500000, 1);
    record.Link.HighSpeed = high_speed;
    ASSERT_EQ(SetOptimalAcqParameters(*lib_, &record), ResOk);
    // Evens out the one input that differs, so that the comparison after the loop sees differences
    // in the outputs alone.
    record.Link.HighSpeed = 0;
    outputs[high_speed != 0] = RecordBytes(record);
  }
  EXPECT_EQ(outputs[0], outputs[1]);
}

// The second generation gets one fixed set whatever the record held, NaNs
// and a largest packet size of 511 included.
TEST_F(OptimalParametersTest, SecondGenerationFixedSet) {
  Locate(2);
  for (uint16_t max_packet_size : {uint16_t{512}, uint16_t{511}, uint16_t{0}}) {
    SCOPED_TRACE(max_packet_size);
    CardRecord record = Patterned();
    record.SamplingFrequency = kNaN;
    // A frame length of 3 and a NaN frequency would each be refused on the first generation; here
    // they are simply overwritten.
    record.FrameLength = 3;
    record.MaxPacketSize = max_packet_size;
    const CardRecord before = record;
    ASSERT_EQ(SetOptimalAcqParameters(*lib_, &record), ResOk);
    EXPECT_EQ(Bits(record.SamplingFrequency), Bits(6000000.0));
    EXPECT_EQ(Bits(record.ActualFrequency), Bits(6000000.0));
    EXPECT_EQ(record.FrameLength, 1);
    EXPECT_EQ(record.PacketSize, 512);
    // 0x100000 is 1048576, or 2048 packets of 512, and 6000000 / 1048576 is exactly the
    // 5.7220458984375 expected as the rate below.
    EXPECT_EQ(record.BufferLength, 0x100000u);
    EXPECT_EQ(record.Link.V2.StreamFlags, 0);
    EXPECT_EQ(record.Link.V2.StreamOption1, 0);
    EXPECT_EQ(record.Link.V2.StreamOption2, 0);
    EXPECT_EQ(Bits(record.BufferRate), Bits(5.7220458984375));
    EXPECT_EQ(record.Link.V2.HighSpeed, before.Link.V2.HighSpeed);
    EXPECT_EQ(record.MaxPacketSize, max_packet_size);
    ExpectOnlyChanged(before, record,
                      {KVQ_FIELD(SamplingFrequency), KVQ_FIELD(ActualFrequency),
                       KVQ_FIELD(FrameLength), KVQ_FIELD(PacketSize), KVQ_FIELD(BufferLength),
                       KVQ_FIELD(BufferRate), kStreamBytes});
  }
  ExpectOnlyComputed(false, ParameterSnapshot{});
}

// The fixed set programs a card whose largest packet size is 512; with 511
// the packet size rule refuses it.
TEST_F(OptimalParametersTest, SecondGenerationSetOnTheCard) {
  Locate(2);
  CardRecord record = Patterned();
  record.MaxPacketSize = 512;
  ASSERT_EQ(SetOptimalAcqParameters(*lib_, &record), ResOk);
  ASSERT_EQ(SetParameters(*lib_, &record), ResOk);
  ASSERT_EQ(card_->commands().size(), 1u);
  EXPECT_EQ(card_->commands()[0], (Bytes{0x5A, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00, 0x04}));
  // The accepted set is now in the snapshot, so the same record counts as unchanged.
  EXPECT_TRUE(ParametersUnchanged(*lib_, record));

  CardRecord slow = Patterned();
  slow.MaxPacketSize = 511;
  ASSERT_EQ(SetOptimalAcqParameters(*lib_, &slow), ResOk);
  // Drops what the accepted set sent, so that an empty command list shows the refusal came before
  // anything reached the card.
  card_->ClearLog();
  EXPECT_EQ(SetParameters(*lib_, &slow), ResBadPacketSize);
  EXPECT_TRUE(card_->commands().empty());
  ExpectInvariants();
}

// Computing a set touches neither the pipes nor the snapshot, so a start
// without KVQUSB_SetParameters still finds the parameters changed.
TEST_F(OptimalParametersTest, LeavesPipesAndSnapshotAlone) {
  Locate(1);
  // Written out by hand rather than derived; it equals the table's row for 3000 Hz with frames of
  // 1.
  CardRecord accepted{};
  accepted.SamplingFrequency = 3000;
  accepted.FrameLength = 1;
  accepted.PacketSize = 4;
  accepted.BufferLength = 248;
  accepted.MaxPacketSize = 512;
  ASSERT_EQ(SetParameters(*lib_, &accepted), ResOk);
  // A copy, not a reference: it has to keep the accepted values while the live snapshot is
  // compared with it.
  const ParameterSnapshot snapshot = state().ParameterSnapshot;

  // The closed case comes first because OpenCard leaves the pipes open for the rest of the test.
  for (bool pipes_open : {false, true}) {
    if (pipes_open) {
      ASSERT_EQ(OpenCard(*lib_), ResOk);
    }
    card_->ClearLog();
    CardRecord record = Request(44100, 2);
    ASSERT_EQ(SetOptimalAcqParameters(*lib_, &record), ResOk);
    ExpectOnlyComputed(pipes_open, snapshot);
    // The derived set for 44100 Hz, with packets of 46 and a buffer of 2852, differs from the
    // accepted 4 and 248.
    EXPECT_FALSE(ParametersUnchanged(*lib_, record));
  }
  ClosePipes(*lib_);
  ExpectInvariants();
}

}  // namespace
}  // namespace kvq
