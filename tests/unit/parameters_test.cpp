// KVQUSB_SetParameters: the first generation's clock divider, both
// generations' rules in their order, the packet the card receives, what a
// failing call leaves in the record, and the parameter snapshot.
#include "acquisition/parameters.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "acquisition/acquisition.h"
#include "device/discovery.h"
#include "protocol/driver_interface.h"
#include "protocol/firmware_protocol.h"
#include "support/record_bytes.h"
#include "support/sim_fixture.h"

namespace kvq {
namespace {

using testing::Bytes;
using testing::ExpectOnlyChanged;
using testing::RecordBytes;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Comparing bit patterns makes the floating-point checks exact: a result one ulp off fails. It
// also tells -0.0 from +0.0 and lets a NaN equal an identical NaN, which == on doubles does not
// do.
uint64_t Bits(double value) { return std::bit_cast<uint64_t>(value); }

// ---------------------------------------------------------------------------
// The divider rule on its own.

struct DividerRow {
  double request;
  uint32_t divider;
  double actual;
  uint8_t byte2, byte3;  // the divider word as the packet carries it
};
// The quotient is truncated and goes up by one when the remainder is at least 0.5 Hz. 44100 goes
// 226 times into 10000000 and leaves 33400, so the divider is 227. 333333 leaves 10 after 30 and
// gives 31, while 333333.3333 leaves only 0.001 and stays at 30. The last two columns hold 65536
// minus the divider, low byte first: 8000 gives 57536, which is 0xE0C0.
constexpr DividerRow kDividerTable[] = {
    {1250, 8000, 1250, 0xC0, 0xE0},
    {1250.0001, 8000, 1250, 0xC0, 0xE0},
    {3000, 3334, 2999.4001199760046, 0xFA, 0xF2},
    {44100, 227, 44052.86343612335, 0x1D, 0xFF},
    {333333, 31, 322580.6451612903, 0xE1, 0xFF},
    {333333.3333, 30, 333333.3333333333, 0xE2, 0xFF},
    {500000, 20, 500000, 0xEC, 0xFF},
};

TEST(ClockDivider, DividerTable) {
  for (const DividerRow &row : kDividerTable) {
    SCOPED_TRACE(row.request);
    const uint32_t divider = ClockDivider(row.request);
    EXPECT_EQ(divider, row.divider);
    // The actual frequency is the base clock divided by the whole divider, so it can lie below the
    // request: 44100 Hz becomes 10000000 / 227, about 44052.86 Hz.
    EXPECT_EQ(Bits(kBaseClockHz / divider), Bits(row.actual));
  }
}

// The remainder is compared with half a hertz, exactly.
TEST(ClockDivider, RemainderAgainstHalfAHertz) {
  struct Row {
    const char *why;
    double request;
    uint32_t divider;
  };
  // The denominators are powers of two, so these quotients are exact doubles and the remainders
  // are exactly what each row names. 39999999/16384 times 4096 is 39999999/4 = 9999999.75, which
  // leaves 0.25.
  const Row rows[] = {
      // 4096 x 19999999/8192 = 9999999.5: the remainder is exactly 0.5 Hz.
      {"remainder 0.5 rounds up", 19999999.0 / 8192, 4097},
      {"remainder 0.25 rounds down", 39999999.0 / 16384, 4096},
      {"remainder 0.75 rounds up", 39999997.0 / 16384, 4097},
      // The remainder is 0.4999999993 Hz; 1e7 - f * 20 computed in doubles
      // comes out as 0.5 and would give 21.
      {"just below 0.5 in exact arithmetic", 499999.97500000003, 20},
      // Far below f / 2 and below half of a divider step, yet rounded up.
      {"remainder 1000 of 3000", 3000, 3334},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(ClockDivider(row.request), row.divider) << row.why;
  }
}

// The rule evaluated in exact integer arithmetic. Every f of at least 1024 is
// a whole multiple of 2^-42, so scaled by 2^42 both operands are integers;
// 10000000 x 2^42 is divided by f x 2^42 bit by bit, in 64 bits.
constexpr int kScale = 42;

// The quotient and remainder stay separate because the rounding rule looks at the remainder in
// hertz and not at the fraction of the quotient. 3000 Hz gives quotient 3333 and remainder 1000,
// stored as 1000 x 2^42.
struct ExactRemainder {
  uint32_t quotient;  // trunc(10000000 / f)
  uint64_t scaled;    // the remainder times 2^42
};

// Long division in base two. It needs f in the first generation's range: from 1024 up, a double's
// spacing is at least 2^-42, so scaling leaves no fraction, and 500000 is below 2^19, so the
// scaled value stays below 2^61.
ExactRemainder Exact(double f) {
  const double scaled_f = std::ldexp(f, kScale);  // below 2^61
  // Guards the precondition. If scaling left a fraction, the conversion to an integer below would
  // drop it and the result would no longer be exact.
  EXPECT_EQ(scaled_f, std::floor(scaled_f)) << f;
  const auto divisor = static_cast<uint64_t>(scaled_f);
  uint64_t quotient = 0;
  uint64_t remainder = 10000000;  // less than the divisor: the quotient so far is 0
  // Each turn brings down one of the 42 zero bits of 10000000 x 2^42. The remainder is below the
  // divisor before every shift, so doubling it stays below 2^62 and cannot overflow, and one
  // subtraction at most is needed to bring it below the divisor again.
  for (int bit = 0; bit < kScale; ++bit) {
    remainder <<= 1;
    quotient <<= 1;
    if (remainder >= divisor) {
      remainder -= divisor;
      quotient |= 1;
    }
  }
  return {static_cast<uint32_t>(quotient), remainder};
}

uint32_t ExactDivider(double f) {
  const ExactRemainder e = Exact(f);
  // Half a hertz in this scale is 2^41, hence the shift by kScale - 1. The comparison includes
  // equality, so a remainder of exactly 0.5 Hz rounds up, as the 19999999/8192 row above expects.
  return e.quotient + (e.scaled >= (uint64_t{1} << (kScale - 1)) ? 1u : 0u);
}

// Requests around every divider's own frequency and around the points where
// the remainder crosses 0.5 Hz, a few ulps either side, and random ones.
std::vector<double> DividerProbes() {
  std::vector<double> probes;
  // Adds the center and three neighbouring doubles on each side, seven probes in all. A boundary
  // that is computed inexactly by an ulp or so is therefore still straddled.
  auto around = [&](double center) {
    double up = center, down = center;
    probes.push_back(center);
    for (int i = 0; i < 3; ++i) {
      up = std::nextafter(up, kInf);
      down = std::nextafter(down, -kInf);
      probes.push_back(up);
      probes.push_back(down);
    }
  };
  for (uint32_t d = 20; d <= 8000; ++d) {
    // Three kinds of boundary for each divider. At 1e7 / d the truncated quotient steps. At (1e7 -
    // 0.5) / d the remainder after d periods is half a hertz, where the rule changes its answer.
    // At 1e7 / (d + 0.5) ordinary rounding to the nearest divider would switch, so an
    // implementation that rounds that way gives itself away here.
    around(1e7 / d);
    around((1e7 - 0.5) / d);
    around(1e7 / (d + 0.5));
  }
  // The fixed seed gives the same random probes on each run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937_64 random(20240601);
  std::uniform_real_distribution<double> uniform(kFirstGenerationMinHz, kFirstGenerationMaxHz);
  for (int i = 0; i < 100000; ++i) probes.push_back(uniform(random));
  std::vector<double> in_range;
  // The probes around dividers 20 and 8000 spill over both ends of the range: 1e7 / 8000.5, for
  // instance, is below 1250. They are dropped because ClockDivider returns 0 there and would not
  // agree with the exact rule.
  for (double f : probes) {
    if (f >= kFirstGenerationMinHz && f <= kFirstGenerationMaxHz) in_range.push_back(f);
  }
  return in_range;
}

// Compares two things for each probe: that fmod yields the exact remainder, and that ClockDivider
// agrees with the integer rule. A wrong remainder only raises the count, which is checked at the
// end; a wrong divider is also reported with its frequency.
TEST(ClockDivider, MatchesExactArithmetic) {
  int mismatches = 0;
  for (double f : DividerProbes()) {
    // fmod gives the remainder of the truncated quotient exactly.
    const ExactRemainder e = Exact(f);
    // The conversion to double loses nothing. The remainder is smaller than f and a multiple of
    // the spacing of doubles at f, so it fits in 53 significant bits, and ldexp only moves the
    // exponent.
    const double remainder = std::ldexp(static_cast<double>(e.scaled), -kScale);
    if (std::fmod(kBaseClockHz, f) != remainder) ++mismatches;
    const uint32_t divider = ClockDivider(f);
    if (divider != ExactDivider(f)) {
      ADD_FAILURE() << "f = " << f << ": " << divider << " instead of " << ExactDivider(f);
      // Stops the sweep once the count passes ten, so that a broken rule does not print a failure
      // for each of the many thousands of probes.
      if (++mismatches > 10) return;
    }
    if (divider < 20 || divider > 8000) ADD_FAILURE() << "f = " << f << ": divider " << divider;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(ClockDivider, NoDividerOutsideTheRange) {
  // 0 means that there is no divider, and the rule tests below rely on it before they divide by
  // the result. The list takes the nearest doubles outside both limits, and also zeros, negatives,
  // infinities, NaN and the smallest denormal, for which a division would give nonsense or no
  // finite quotient.
  for (double f : {1249.999, std::nextafter(1250.0, 0.0), 500000.001,
                   std::nextafter(500000.0, kInf), 0.0, -0.0, -1250.0, kInf, -kInf, kNaN,
                   std::numeric_limits<double>::denorm_min()}) {
    EXPECT_EQ(ClockDivider(f), 0u) << f;
  }
  // Both limits belong to the range. NaN must be turned away too, although every ordered
  // comparison with it is false.
  EXPECT_TRUE(InFirstGenerationRange(1250.0));
  EXPECT_TRUE(InFirstGenerationRange(500000.0));
  EXPECT_FALSE(InFirstGenerationRange(kNaN));
}

// ---------------------------------------------------------------------------
// Parameter sets and the fixture.

struct FirstSet {
  // The defaults pass every first-generation rule, so a test names just the fields it is about.
  // 512 is a multiple of the frame length 2 and equals the largest packet size, 4096 is eight
  // packets, and 3000 Hz at high speed is far from the bandwidth limit. Designated initializers
  // must follow the order of declaration, which constrains any reordering of these fields.
  double frequency = 3000;
  uint16_t frame_length = 2;
  uint16_t packet_size = 512;
  uint32_t buffer_length = 4096;
  uint16_t max_packet_size = 512;
  uint32_t high_speed = 1;
};

void Apply(const FirstSet &set, CardRecord *record) {
  record->SamplingFrequency = set.frequency;
  record->FrameLength = set.frame_length;
  record->PacketSize = set.packet_size;
  record->BufferLength = set.buffer_length;
  record->MaxPacketSize = set.max_packet_size;
  // Writes the whole 32-bit word. In the record it shares its bytes with the second generation's
  // V2 fields, which the overload for SecondSet fills one byte at a time.
  record->Link.HighSpeed = set.high_speed;
}

struct SecondSet {
  // These defaults pass every second-generation rule as well. The packet size must equal the
  // largest packet size here, and the buffer of 1048576 is 2048 packets of 512. With stream_flags
  // 0 and one-sample frames, bit 3 already has the value that a call would give it.
  double frequency = 6000000;
  uint16_t frame_length = 1;
  uint16_t packet_size = 512;
  uint32_t buffer_length = 1048576;
  uint16_t max_packet_size = 512;
  uint8_t high_speed = 1;
  uint8_t stream_flags = 0;
  uint8_t option1 = 0;
  uint8_t option2 = 0;
};

void Apply(const SecondSet &set, CardRecord *record) {
  record->SamplingFrequency = set.frequency;
  record->FrameLength = set.frame_length;
  record->PacketSize = set.packet_size;
  record->BufferLength = set.buffer_length;
  record->MaxPacketSize = set.max_packet_size;
  record->Link.V2.HighSpeed = set.high_speed;
  record->Link.V2.StreamFlags = set.stream_flags;
  record->Link.V2.StreamOption1 = set.option1;
  record->Link.V2.StreamOption2 = set.option2;
}

// Values no call computes, to see which outputs a call wrote.
constexpr double kUnwrittenActual = -7.25;
constexpr double kUnwrittenRate = -9.5;

bool SameSnapshot(const ParameterSnapshot &a, const ParameterSnapshot &b) {
  // Compares the doubles by their bits, unlike ParametersUnchanged, which compares by value. This
  // check asks whether the snapshot was touched at all, so a change from +0.0 to -0.0 must count
  // as one.
  return a.SpeedAndStream == b.SpeedAndStream && a.MaxPacketSize == b.MaxPacketSize &&
         a.FrameLength == b.FrameLength && a.BufferLength == b.BufferLength &&
         a.PacketSize == b.PacketSize && Bits(a.SamplingFrequency) == Bits(b.SamplingFrequency) &&
         Bits(a.ActualFrequency) == Bits(b.ActualFrequency) &&
         Bits(a.BufferRate) == Bits(b.BufferRate);
}

// A record whose every byte holds a pattern.
CardRecord Patterned() { return testing::PatternedRecord(0x5D, 37); }

// StreamFlags is the second byte of Link, after the HighSpeed byte. The span names that one byte
// so that a stray write to HighSpeed or to either option byte still fails the check.
const testing::Span kStreamFlagsByte{offsetof(CardRecord, Link) + 1, 1};

class ParametersTest : public testing::SimTest {
 protected:
  // Locates the card as any call that sends would, then closes the pipes
  // and empties the card's log.
  sim::SimulatedCard &Locate(int generation) {
    card_ = &AddLocatedCard(generation);
    return *card_;
  }

  // Both overloads start from a zeroed record and put the two marker values into the output
  // fields. A test can then tell an output that was left alone from one that was computed, since a
  // computed rate here is positive.
  CardRecord Record(const FirstSet &set) {
    CardRecord record{};
    Apply(set, &record);
    record.ActualFrequency = kUnwrittenActual;
    record.BufferRate = kUnwrittenRate;
    return record;
  }
  CardRecord Record(const SecondSet &set) {
    CardRecord record{};
    Apply(set, &record);
    record.ActualFrequency = kUnwrittenActual;
    record.BufferRate = kUnwrittenRate;
    return record;
  }

  // Runs one call and checks what every refused call must leave: nothing
  // sent, the pipes as they were, the snapshot as it was.
  ResultCode Refused(CardRecord *record) {
    // The log is emptied first, so a command found afterwards can only come from this call. The
    // record itself is not checked, because some refusals come after an output or StreamFlags has
    // been written; each test states what it expects there.
    card_->ClearLog();
    const bool pipes_open = state().PipesOpen;
    const ParameterSnapshot before = state().ParameterSnapshot;
    const ResultCode result = SetParameters(*lib_, record);
    EXPECT_NE(result, ResOk);
    EXPECT_TRUE(card_->commands().empty());
    EXPECT_EQ(state().PipesOpen, pipes_open);
    EXPECT_TRUE(SameSnapshot(state().ParameterSnapshot, before));
    return result;
  }

  // The packets the card received since the last ClearLog.
  std::vector<Bytes> Sent() const { return card_->commands(); }

  void ExpectClosed() const {
    // Looks at the closed state from both sides: the library's flag and handles, and the card's
    // own count of open handles. A handle that the library forgot without closing would show up
    // only in the last check.
    EXPECT_FALSE(lib_->state.PipesOpen);
    for (Handle handle : lib_->state.PipeHandles) EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(card_->open_handles(), 0);
  }

  // Null until Locate or the test itself sets it. Refused, Sent and ExpectClosed all dereference
  // it, so a test must set it before using them.
  sim::SimulatedCard *card_ = nullptr;
};

// ---------------------------------------------------------------------------
// State refusals.

TEST_F(ParametersTest, NoCardLocated) {
  // AddCard attaches a card without locating it, so the library's state knows of none. The call
  // has to refuse from that state alone: the empty request list shows that it does not go looking
  // for the card.
  sim::SimulatedCard &card = AddCard(1);
  card_ = &card;
  CardRecord record = Record(FirstSet{});
  const Bytes before = RecordBytes(record);
  EXPECT_EQ(Refused(&record), ResNotConnected);
  EXPECT_EQ(RecordBytes(record), before);
  EXPECT_TRUE(card.requests().empty());
  ExpectInvariants();
}

TEST_F(ParametersTest, AcquisitionRunning) {
  Locate(2);
  ASSERT_EQ(OpenCard(*lib_), ResOk);
  // The flag is set by hand, with no real acquisition behind it, which isolates this one check. It
  // is cleared by hand before the pipes are closed and the invariants are checked.
  state().Acquiring = true;
  CardRecord record = Record(SecondSet{});
  const Bytes before = RecordBytes(record);
  EXPECT_EQ(Refused(&record), ResTransferStarted);
  EXPECT_EQ(RecordBytes(record), before);
  EXPECT_TRUE(state().PipesOpen);
  state().Acquiring = false;
  ClosePipes(*lib_);
  ExpectInvariants();
}

// ---------------------------------------------------------------------------
// First generation.

TEST_F(ParametersTest, DividerTableReachesTheCard) {
  Locate(1);
  for (const DividerRow &row : kDividerTable) {
    SCOPED_TRACE(row.request);
    // The other defaults let each row through the later rules: even at 500000 Hz, packets of 512
    // make only about 977 packets a second.
    CardRecord record = Record(FirstSet{.frequency = row.request, .frame_length = 1});
    card_->ClearLog();
    ASSERT_EQ(SetParameters(*lib_, &record), ResOk);
    ASSERT_EQ(Sent().size(), 1u);
    const Bytes packet = Sent()[0];
    ASSERT_EQ(packet.size(), kSetParametersLengthV1);
    EXPECT_EQ(packet[2], row.byte2);
    EXPECT_EQ(packet[3], row.byte3);
    EXPECT_EQ(Bits(record.ActualFrequency), Bits(row.actual));
    // The rounded frequency goes to ActualFrequency alone. If it overwrote the request, the client
    // would lose what it asked for.
    EXPECT_EQ(Bits(record.SamplingFrequency), Bits(row.request));  // the request stays
  }
  ExpectInvariants();
}

// Each packet holds two leading bytes, the divider word low byte first, the frame length, and the
// packet size in bytes, low byte first. Samples take two bytes, so 64 samples appear as 0x80 0x00
// and 501 samples as 1002, or 0xEA 0x03. The rate is the actual frequency divided by the buffer
// length: 2999.4001 / 4096 is about 0.7323 buffers a second.
struct WorkedExample {
  const char *name;
  FirstSet set;
  Bytes packet;
  double actual;
  double rate;
};

TEST_F(ParametersTest, FirstGenerationWorkedExamples) {
  const WorkedExample examples[] = {
      {"3000 Hz at full speed",
       {.frequency = 3000, .frame_length = 2, .packet_size = 64, .buffer_length = 4096,
        .max_packet_size = 512, .high_speed = 0},
       {0x5A, 0x05, 0xFA, 0xF2, 0x02, 0x80, 0x00},
       2999.4001199760046,
       0.7322754199160167},
      {"500 kHz in packets of 500 at high speed",
       {.frequency = 500000, .frame_length = 1, .packet_size = 500, .buffer_length = 500,
        .max_packet_size = 512, .high_speed = 1},
       {0x5A, 0x05, 0xEC, 0xFF, 0x01, 0xE8, 0x03},
       500000,
       1000},
      {"500 kHz in packets of 501 at full speed",
       {.frequency = 500000, .frame_length = 1, .packet_size = 501, .buffer_length = 501,
        .max_packet_size = 512, .high_speed = 0},
       {0x5A, 0x05, 0xEC, 0xFF, 0x01, 0xEA, 0x03},
       500000,
       998.003992015968},
      {"HighSpeed is tested as a whole word",
       {.frequency = 500000, .frame_length = 1, .packet_size = 500, .buffer_length = 500,
        .max_packet_size = 512, .high_speed = 0x01000000},
       {0x5A, 0x05, 0xEC, 0xFF, 0x01, 0xE8, 0x03},
       500000,
       1000},
  };
  // The last example sets only the top byte of HighSpeed. Code that tested the low byte would take
  // the link for full speed and refuse 500 kHz in packets of 500, a set that the rule table
  // expects to fail there.
  Locate(1);
  for (const WorkedExample &example : examples) {
    SCOPED_TRACE(example.name);
    CardRecord record = Record(example.set);
    card_->ClearLog();
    ASSERT_EQ(SetParameters(*lib_, &record), ResOk);
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0], example.packet);
    EXPECT_EQ(Bits(record.ActualFrequency), Bits(example.actual));
    EXPECT_EQ(Bits(record.BufferRate), Bits(example.rate));
    // An accepted call saves the snapshot after it has computed the outputs, so the same record
    // must match straight away. A snapshot taken earlier would still hold the marker values.
    EXPECT_TRUE(ParametersUnchanged(*lib_, record));
    ExpectClosed();
  }
  ExpectInvariants();
}

// Rows whose name says "before" break two rules at once, and the result code shows which is tested
// first: frequency, frame length, packet size, buffer length, then bandwidth. Only the bandwidth
// test comes after the divider step, so only its refusals leave a computed ActualFrequency. The
// flag is read for refused rows only.
struct RuleCase {
  const char *name;
  FirstSet set;
  ResultCode result;
  bool actual_written;  // a refusal that comes after the divider step
};

// Boundaries, one rule at a time, from a set that passes every rule.
constexpr RuleCase kFirstGenerationRules[] = {
    {"lowest frequency", {.frequency = 1250}, ResOk, true},
    {"highest frequency", {.frequency = 500000}, ResOk, true},
    {"just below the lowest", {.frequency = 1249.999}, ResBadFrequency, false},
    {"just above the highest", {.frequency = 500000.001}, ResBadFrequency, false},
    {"zero", {.frequency = 0}, ResBadFrequency, false},
    {"negative", {.frequency = -3000}, ResBadFrequency, false},
    {"+infinity", {.frequency = kInf}, ResBadFrequency, false},
    {"-infinity", {.frequency = -kInf}, ResBadFrequency, false},
    {"NaN", {.frequency = kNaN}, ResBadFrequency, false},
    {"frequency before frame length", {.frequency = kNaN, .frame_length = 3}, ResBadFrequency,
     false},
    {"frame of 1", {.frame_length = 1}, ResOk, true},
    {"frame of 4", {.frame_length = 4}, ResOk, true},
    {"frame of 0", {.frame_length = 0}, ResBadFrameLength, false},
    {"frame of 3", {.frame_length = 3}, ResBadFrameLength, false},
    {"frame of 8", {.frame_length = 8}, ResBadFrameLength, false},
    {"frame length before packet size", {.frame_length = 3, .packet_size = 0},
     ResBadFrameLength, false},
    {"packet size 0", {.frame_length = 1, .packet_size = 0}, ResBadPacketSize, false},
    {"packet size 1", {.frame_length = 1, .packet_size = 1, .buffer_length = 4096}, ResOk, true},
    {"packet size equal to the largest", {.packet_size = 512, .max_packet_size = 512}, ResOk,
     true},
    {"packet size above the largest", {.packet_size = 514, .max_packet_size = 512},
     ResBadPacketSize, false},
    {"packet size against a largest of 0", {.packet_size = 2, .max_packet_size = 0},
     ResBadPacketSize, false},
    {"packet of 6 in frames of 4, before the buffer test",
     {.frame_length = 4, .packet_size = 6, .buffer_length = 4096}, ResBadPacketSize, false},
    {"buffer of 1", {.frame_length = 1, .packet_size = 1, .buffer_length = 1}, ResOk, true},
    {"buffer of 65536", {.packet_size = 512, .buffer_length = 65536}, ResOk, true},
    {"buffer of 65537", {.frame_length = 1, .packet_size = 1, .buffer_length = 65537},
     ResBadBufferLength, false},
    {"buffer of 0", {.packet_size = 512, .buffer_length = 0}, ResBadBufferLength, false},
    {"buffer not a multiple of the packet", {.packet_size = 512, .buffer_length = 4097},
     ResBadBufferLength, false},
    {"buffer before bandwidth",
     {.frequency = 500000, .frame_length = 1, .packet_size = 1, .buffer_length = 65537,
      .high_speed = 0},
     ResBadBufferLength, false},
    {"500 kHz in packets of 500 at full speed",
     {.frequency = 500000, .frame_length = 1, .packet_size = 500, .buffer_length = 500,
      .high_speed = 0},
     ResBadPacketSize, true},
    {"3000 Hz in packets of 3 at full speed",
     {.frequency = 3000, .frame_length = 1, .packet_size = 3, .buffer_length = 3, .high_speed = 0},
     ResBadPacketSize, true},
    {"3000 Hz in packets of 4 at full speed",
     {.frequency = 3000, .frame_length = 1, .packet_size = 4, .buffer_length = 4, .high_speed = 0},
     ResOk, true},
    {"500 kHz in packets of 62 at high speed",
     {.frequency = 500000, .frame_length = 1, .packet_size = 62, .buffer_length = 62},
     ResBadPacketSize, true},
    {"500 kHz in packets of 63 at high speed",
     {.frequency = 500000, .frame_length = 1, .packet_size = 63, .buffer_length = 63}, ResOk,
     true},
};

// Rows aimed at one rule must pass the rules before it. The packet above the largest is 514 and
// not 513, because 513 is no multiple of the default frame length 2 and would be refused for that.
// The buffer of 65537 uses packets of 1, so that only the upper limit can reject it. For
// bandwidth, 500000 / 62 is about 8065 packets a second and is refused at high speed, while 500000
// / 63 is about 7937 and passes.
TEST_F(ParametersTest, FirstGenerationRules) {
  Locate(1);
  for (const RuleCase &rule : kFirstGenerationRules) {
    SCOPED_TRACE(rule.name);
    CardRecord record = Record(rule.set);
    const uint32_t divider = ClockDivider(rule.set.frequency);
    // For a frequency out of range ClockDivider returns 0, and the marker takes the place of a
    // division by zero.
    const double actual = divider != 0 ? kBaseClockHz / divider : kUnwrittenActual;
    if (rule.result == ResOk) {
      card_->ClearLog();
      EXPECT_EQ(SetParameters(*lib_, &record), ResOk);
      ASSERT_EQ(Sent().size(), 1u);
      EXPECT_EQ(Sent()[0].size(), kSetParametersLengthV1);
      EXPECT_EQ(Bits(record.ActualFrequency), Bits(actual));
      EXPECT_EQ(Bits(record.BufferRate), Bits(actual / rule.set.buffer_length));
      ExpectClosed();
      continue;
    }
    EXPECT_EQ(Refused(&record), rule.result);
    EXPECT_EQ(Bits(record.ActualFrequency), Bits(rule.actual_written ? actual : kUnwrittenActual));
    // BufferRate keeps its marker after every refusal, even one by the bandwidth rule, which comes
    // after ActualFrequency has been written.
    EXPECT_EQ(Bits(record.BufferRate), Bits(kUnwrittenRate));
  }
  ExpectInvariants();
}

// ---------------------------------------------------------------------------
// Second generation.

struct SecondRuleCase {
  const char *name;
  SecondSet set;
  ResultCode result;
};

// The two literals next to 6 MHz are the adjacent doubles: the spacing there is 2^-30, about
// 9.3e-10, so an offset of 1e-9 rounds to one step. The rows with packets of 511 separate the two
// buffer tests: 32 x 511 = 16352 is a multiple but too short, 33 x 511 = 16863 passes both, and
// 16384 is in range but leaves a remainder of 32.
constexpr SecondRuleCase kSecondGenerationRules[] = {
    {"6 MHz", {.frequency = 6000000}, ResOk},
    {"12 MHz", {.frequency = 12000000}, ResOk},
    {"24 MHz halved", {.frequency = 24000000, .stream_flags = 0x04}, ResOk},
    {"just below 6 MHz", {.frequency = 5999999.999999999}, ResBadFrequency},
    {"just above 6 MHz", {.frequency = 6000000.000000001}, ResBadFrequency},
    {"a first-generation frequency", {.frequency = 500000}, ResBadFrequency},
    {"18 MHz", {.frequency = 18000000}, ResBadFrequency},
    {"zero", {.frequency = 0}, ResBadFrequency},
    {"+infinity", {.frequency = kInf}, ResBadFrequency},
    {"-infinity", {.frequency = -kInf}, ResBadFrequency},
    {"NaN", {.frequency = kNaN}, ResBadFrequency},
    {"frequency before packet size", {.frequency = kNaN, .packet_size = 511}, ResBadFrequency},
    {"packet size below the largest", {.packet_size = 511, .max_packet_size = 512},
     ResBadPacketSize},
    {"packet size above the largest", {.packet_size = 513, .max_packet_size = 512},
     ResBadPacketSize},
    {"packet size before frame length", {.frame_length = 4, .packet_size = 511},
     ResBadPacketSize},
    {"frame of 2", {.frame_length = 2}, ResOk},
    {"frame of 4", {.frame_length = 4}, ResBadFrameLength},
    {"frame of 0", {.frame_length = 0}, ResBadFrameLength},
    {"frame length before buffer length", {.frame_length = 4, .buffer_length = 1},
     ResBadFrameLength},
    {"buffer of 16384", {.buffer_length = 16384}, ResOk},
    {"buffer of 2097152", {.buffer_length = 2097152}, ResOk},
    {"buffer of 16383", {.buffer_length = 16383}, ResBadBufferLength},
    {"buffer of 2097153", {.buffer_length = 2097153}, ResBadBufferLength},
    {"buffer of 0", {.buffer_length = 0}, ResBadBufferLength},
    {"32 packets of 511, below the range",
     {.packet_size = 511, .buffer_length = 16352, .max_packet_size = 511}, ResBadBufferLength},
    {"33 packets of 511",
     {.packet_size = 511, .buffer_length = 16863, .max_packet_size = 511}, ResOk},
    {"16384 is no multiple of 511",
     {.packet_size = 511, .buffer_length = 16384, .max_packet_size = 511}, ResBadBufferLength},
    {"buffer before stream rate", {.frequency = 24000000, .buffer_length = 16383},
     ResBadBufferLength},
};

TEST_F(ParametersTest, SecondGenerationRules) {
  Locate(2);
  for (const SecondRuleCase &rule : kSecondGenerationRules) {
    SCOPED_TRACE(rule.name);
    CardRecord record = Record(rule.set);
    if (rule.result == ResOk) {
      card_->ClearLog();
      EXPECT_EQ(SetParameters(*lib_, &record), ResOk);
      ASSERT_EQ(Sent().size(), 1u);
      EXPECT_EQ(Sent()[0].size(), kSetParametersLengthV2);
      // This generation has no divider, so the actual frequency is the request itself, bit for
      // bit, and the buffer rate follows from it directly.
      EXPECT_EQ(Bits(record.ActualFrequency), Bits(rule.set.frequency));
      EXPECT_EQ(Bits(record.BufferRate), Bits(rule.set.frequency / rule.set.buffer_length));
      ExpectClosed();
      continue;
    }
    // Every refusal here comes before StreamFlags is rewritten.
    EXPECT_EQ(Refused(&record), rule.result);
    EXPECT_EQ(record.Link.V2.StreamFlags, rule.set.stream_flags);
    EXPECT_EQ(Bits(record.ActualFrequency), Bits(kUnwrittenActual));
    EXPECT_EQ(Bits(record.BufferRate), Bits(kUnwrittenRate));
  }
  ExpectInvariants();
}

// A packet size of 0 gets past the multiple test only with a largest packet
// size of 0; it divides nothing and reaches the card as a byte count of 0.
TEST_F(ParametersTest, SecondGenerationPacketSizeZero) {
  Locate(2);
  CardRecord record = Record(SecondSet{.packet_size = 0, .buffer_length = 16384,
                                       .max_packet_size = 0});
  (void)SetParameters(*lib_, &record);  // the card's verdict
  // The result is ignored because this test is about what reaches the card, which has its command
  // by then whatever it answers. The last two bytes are the byte count, 0 here.
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0], (Bytes{0x5A, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00}));
  ExpectClosed();
}

// The stream rate is the frequency times the frame length, halved when bit 2 is set. 24 MHz halved
// in frames of 1 gives 12 million and passes; in frames of 2 it gives 24 million and is refused.
// In this table every rate up to 12 million passes and every rate from 24 million up is refused.
struct StreamRateCase {
  double frequency;
  bool halved;  // StreamFlags bit 2
  uint16_t frame_length;
  ResultCode result;
};
// Stream rates: 6, 12, 3, 6, 12, 24, 6, 12, 24, 48, 12 and 24 million.
constexpr StreamRateCase kStreamRates[] = {
    {6000000, false, 1, ResOk},           {6000000, false, 2, ResOk},
    {6000000, true, 1, ResOk},            {6000000, true, 2, ResOk},
    {12000000, false, 1, ResOk},          {12000000, false, 2, ResStreamTooBig},
    {12000000, true, 1, ResOk},           {12000000, true, 2, ResOk},
    {24000000, false, 1, ResStreamTooBig}, {24000000, false, 2, ResStreamTooBig},
    {24000000, true, 1, ResOk},           {24000000, true, 2, ResStreamTooBig},
};

TEST_F(ParametersTest, StreamRates) {
  Locate(2);
  for (const StreamRateCase &c : kStreamRates) {
    // The client's bit 3 is the opposite of what the frame length asks for,
    // and other bits ride along.
    for (uint8_t others : {uint8_t{0x00}, uint8_t{0xF3}}) {
      SCOPED_TRACE(::testing::Message() << c.frequency << (c.halved ? " halved" : "")
                                        << ", frame " << c.frame_length << ", other bits "
                                        << int{others});
      // 0xF3 has every bit set except 2 and 3, so the three parts combine without overlap.
      // Flipping 0x08 on entry forces the call to change bit 3 each time: with frames of 2 and no
      // halving, 0xF3 goes in and 0xFB must come out.
      const uint8_t halve = c.halved ? 0x04 : 0x00;
      const uint8_t wanted_bit3 = c.frame_length == 2 ? 0x08 : 0x00;
      const auto on_entry = static_cast<uint8_t>(others | halve | (wanted_bit3 ^ 0x08));
      const auto rewritten = static_cast<uint8_t>(others | halve | wanted_bit3);
      CardRecord record = Record(SecondSet{.frequency = c.frequency,
                                           .frame_length = c.frame_length,
                                           .stream_flags = on_entry});
      card_->ClearLog();
      const ResultCode result = SetParameters(*lib_, &record);
      EXPECT_EQ(result, c.result);
      // Checked for refused sets as well: bit 3 is rewritten before the stream rate is tested, so
      // this refusal does leave a change in the record.
      EXPECT_EQ(record.Link.V2.StreamFlags, rewritten);
      if (c.result == ResOk) {
        ASSERT_EQ(Sent().size(), 1u);
        // The third byte of the packet is the frequency in whole megahertz, 6, 12 or 24, and the
        // fourth is StreamFlags after the rewrite, not as the client passed it.
        EXPECT_EQ(Sent()[0][2], static_cast<uint8_t>(c.frequency / 1000000));
        EXPECT_EQ(Sent()[0][3], rewritten);
        EXPECT_EQ(Bits(record.ActualFrequency), Bits(c.frequency));
      } else {
        EXPECT_TRUE(Sent().empty());
        EXPECT_EQ(Bits(record.ActualFrequency), Bits(kUnwrittenActual));
        EXPECT_EQ(Bits(record.BufferRate), Bits(kUnwrittenRate));
      }
    }
  }
  ExpectInvariants();
}

TEST_F(ParametersTest, SecondGenerationWorkedExamples) {
  Locate(2);
  // Bit 3 is set on entry although the frame length is 1, so the call must clear it: 0x0C becomes
  // 0x04. Bit 2 halves 24 million to 12 million, which passes. In the packet 0x18 is 24 MHz, and
  // 0x00 0x04 is 1024 bytes, or 512 samples.
  const SecondSet fast{.frequency = 24000000, .frame_length = 1, .packet_size = 512,
                       .buffer_length = 1048576, .max_packet_size = 512, .stream_flags = 0x0C,
                       .option1 = 0x11, .option2 = 0x22};

  CardRecord record = Record(fast);
  ASSERT_EQ(SetParameters(*lib_, &record), ResOk);
  EXPECT_EQ(record.Link.V2.StreamFlags, 0x04);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0], (Bytes{0x5A, 0x05, 0x18, 0x04, 0x11, 0x22, 0x00, 0x04}));
  EXPECT_EQ(Bits(record.ActualFrequency), Bits(24000000.0));
  EXPECT_EQ(Bits(record.BufferRate), Bits(22.88818359375));
  ExpectClosed();

  // The same in frames of two streams 24 million samples a second: refused,
  // with bit 3 already set in the record.
  SecondSet doubled = fast;
  doubled.frame_length = 2;
  record = Record(doubled);
  EXPECT_EQ(Refused(&record), ResStreamTooBig);
  EXPECT_EQ(record.Link.V2.StreamFlags, 0x0C);
  EXPECT_EQ(Bits(record.ActualFrequency), Bits(kUnwrittenActual));
  EXPECT_EQ(Bits(record.BufferRate), Bits(kUnwrittenRate));

  // The opposite direction: flags of 0 with frames of 2 must come back as 0x08, both in the record
  // and in the packet.
  record = Record(SecondSet{.frequency = 6000000, .frame_length = 2, .stream_flags = 0});
  card_->ClearLog();
  ASSERT_EQ(SetParameters(*lib_, &record), ResOk);
  EXPECT_EQ(record.Link.V2.StreamFlags, 0x08);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0][2], 0x06);
  EXPECT_EQ(Sent()[0][3], 0x08);
  ExpectInvariants();
}

// The second generation takes neither HighSpeed nor the first generation's
// bandwidth rule into account.
TEST_F(ParametersTest, SecondGenerationIgnoresTheHighSpeedByte) {
  Locate(2);
  for (uint8_t high_speed : {uint8_t{0}, uint8_t{1}, uint8_t{0xFF}}) {
    // 12 MHz in packets of 512 is about 23438 packets a second, far above what the first
    // generation's rule accepts at either speed, so a check shared between the generations would
    // refuse this set.
    CardRecord record = Record(SecondSet{.frequency = 12000000, .high_speed = high_speed,
                                         .option1 = 0xAB, .option2 = 0xCD});
    card_->ClearLog();
    ASSERT_EQ(SetParameters(*lib_, &record), ResOk) << int{high_speed};
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0], (Bytes{0x5A, 0x05, 0x0C, 0x00, 0xAB, 0xCD, 0x00, 0x04}));
  }
}

// ---------------------------------------------------------------------------
// Pipes, repeats and failed sends.

TEST_F(ParametersTest, RefusalLeavesOpenPipesOpen) {
  Locate(1);
  // The pipes are opened on purpose, for Refused can show that they are left alone only if there
  // is something to close. The accepted call that follows then has open pipes to shut.
  ASSERT_EQ(OpenCard(*lib_), ResOk);
  CardRecord record = Record(FirstSet{.frame_length = 3});
  EXPECT_EQ(Refused(&record), ResBadFrameLength);
  EXPECT_TRUE(state().PipesOpen);

  // A call that sends closes them, whether it found them open or not.
  record = Record(FirstSet{});
  EXPECT_EQ(SetParameters(*lib_, &record), ResOk);
  ExpectClosed();
  ExpectInvariants();
}

// The tests below run on a card of each generation.
class EachGeneration : public ParametersTest, public ::testing::WithParamInterface<int> {
 protected:
  // The card is located before each test body starts, with its generation taken from the
  // parameter. The tests use first() to choose the matching set, since the two generations read
  // the Link bytes differently.
  void SetUp() override { Locate(GetParam()); }
  bool first() const { return GetParam() == 1; }
  // Locates the card again after a failure that made the library forget it.
  void Relocate() {
    // Some failures clear CardFound, and a later call would then be refused as not connected.
    // OpenCard finds the card again but leaves the pipes open, so they are closed to restore the
    // state that Locate gave.
    if (state().CardFound) return;
    ASSERT_EQ(OpenCard(*lib_), ResOk);
    ClosePipes(*lib_);
  }
};
// The lambda gives the instances readable names in place of an index, so a failure shows at once
// which generation it belongs to.
INSTANTIATE_TEST_SUITE_P(Generations, EachGeneration, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int> &generation) {
                           return std::string(generation.param == 1 ? "First" : "Second");
                         });

TEST_P(EachGeneration, SameRecordTwiceGivesTheSamePacket) {
  // The frame length of 2 makes the first second-generation call turn StreamFlags from 0 into
  // 0x08. The second call therefore starts from a different record than the first did, and must
  // still produce the same packet and leave every byte unchanged.
  CardRecord record = first() ? Record(FirstSet{.frame_length = 4})
                              : Record(SecondSet{.frame_length = 2});
  ASSERT_EQ(SetParameters(*lib_, &record), ResOk);
  const ParameterSnapshot after_first_call = state().ParameterSnapshot;
  const Bytes record_after_first_call = RecordBytes(record);
  ASSERT_EQ(SetParameters(*lib_, &record), ResOk);
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[0], Sent()[1]);
  EXPECT_EQ(RecordBytes(record), record_after_first_call);
  EXPECT_TRUE(SameSnapshot(state().ParameterSnapshot, after_first_call));
  EXPECT_TRUE(ParametersUnchanged(*lib_, record));
  ExpectInvariants();
}

// A status reported by the card comes back unchanged as the result code, as the rows with 10 and
// 200 show, while failures on the way to or from the card map to the library's own codes. The
// lambdas capture nothing, so they convert to plain function pointers.
struct SendFailure {
  const char *name;
  void (*inject)(sim::SimulatedCard &);
  ResultCode result;
};

const SendFailure kSendFailures[] = {
    {"card status 10", [](sim::SimulatedCard &c) { c.ForceStatus(CMD_SET_PARAMETERS, 10); }, 10},
    {"card status 200", [](sim::SimulatedCard &c) { c.ForceStatus(CMD_SET_PARAMETERS, 200); },
     200},
    {"write fails",
     [](sim::SimulatedCard &c) { c.FailRequest(IOCTL_WRITE_COMMAND, kErrorGenFailure); },
     ResIoError},
    {"write refused as an invalid handle",
     [](sim::SimulatedCard &c) { c.FailRequest(IOCTL_WRITE_COMMAND, kErrorInvalidHandle); },
     ResOtherProcess},
    {"reply fails",
     [](sim::SimulatedCard &c) { c.FailRequest(IOCTL_READ_REPLY, kErrorIoDevice); }, ResIoError},
    {"empty reply", [](sim::SimulatedCard &c) { c.ShortenReply(IOCTL_READ_REPLY, 0); },
     ResIoError},
    {"a pipe does not open", [](sim::SimulatedCard &c) { c.FailOpen("PIPE01", kErrorGenFailure); },
     ResCardRemoved},
};

// A failed send returns its code and keeps the computed outputs, but the
// snapshot still holds what the card last accepted, and the pipes are closed.
TEST_P(EachGeneration, FailedSend) {
  for (const SendFailure &failure : kSendFailures) {
    SCOPED_TRACE(failure.name);
    Relocate();
    // This set differs in frequency from the one sent next. With equal sets, a snapshot wrongly
    // saved by the failing call could not be told from the old one.
    CardRecord accepted = first() ? Record(FirstSet{.frequency = 1250})
                                  : Record(SecondSet{.frequency = 12000000});
    ASSERT_EQ(SetParameters(*lib_, &accepted), ResOk);
    const ParameterSnapshot before = state().ParameterSnapshot;

    CardRecord record = first() ? Record(FirstSet{.frequency = 3000})
                                : Record(SecondSet{.frame_length = 2});
    // The fault goes in only now, after the accepted call, which would otherwise run into it. It
    // must be spent by the next call, because the loop goes on with the same card and expects its
    // next accepted set to succeed.
    failure.inject(*card_);
    EXPECT_EQ(SetParameters(*lib_, &record), failure.result);
    if (first()) {
      EXPECT_EQ(Bits(record.ActualFrequency), Bits(2999.4001199760046));
      EXPECT_EQ(Bits(record.BufferRate), Bits(2999.4001199760046 / 4096));
    } else {
      EXPECT_EQ(record.Link.V2.StreamFlags, 0x08);
      EXPECT_EQ(Bits(record.ActualFrequency), Bits(6000000.0));
      EXPECT_EQ(Bits(record.BufferRate), Bits(6000000.0 / 1048576));
    }
    EXPECT_TRUE(SameSnapshot(state().ParameterSnapshot, before));
    // Together these two checks show which record the snapshot belongs to: the failed one must not
    // pass as unchanged, although its outputs were computed, and the earlier accepted one still
    // must.
    EXPECT_FALSE(ParametersUnchanged(*lib_, record));
    EXPECT_TRUE(ParametersUnchanged(*lib_, accepted));
    ExpectClosed();
    ExpectInvariants();
  }
}

// Only ActualFrequency, BufferRate and (second generation) StreamFlags are
// ever written; every other byte of the record stays as the client left it.
TEST_P(EachGeneration, WritesNoOtherField) {
  // Each generation has an accepted set and one refused at its last rule, by which time some
  // fields may have been written. Both kinds must keep to the same short list of fields.
  struct Case {
    const char *name;
    int generation;
    void (*fill)(CardRecord *);
    ResultCode result;
  };
  const Case cases[] = {
      {"accepted", 1, [](CardRecord *r) { Apply(FirstSet{}, r); }, ResOk},
      {"too fast for the link", 1,
       [](CardRecord *r) {
         Apply(FirstSet{.frequency = 500000, .frame_length = 1, .packet_size = 500,
                        .buffer_length = 500, .high_speed = 0},
               r);
       },
       ResBadPacketSize},
      {"accepted", 2,
       [](CardRecord *r) { Apply(SecondSet{.frame_length = 2, .stream_flags = 0x71}, r); }, ResOk},
      {"stream too fast", 2,
       [](CardRecord *r) { Apply(SecondSet{.frequency = 24000000, .stream_flags = 0x30}, r); },
       ResStreamTooBig},
  };
  for (const Case &c : cases) {
    if (c.generation != GetParam()) continue;
    SCOPED_TRACE(c.name);
    // The pattern fills fields that no rule reads, so a call that cleared or overwrote one of them
    // would show. The copy for comparison is taken after the set has been applied, so the test's
    // own writes do not count as changes.
    CardRecord record = Patterned();
    c.fill(&record);
    const CardRecord before = record;
    EXPECT_EQ(SetParameters(*lib_, &record), c.result);
    if (first()) {
      // The listed fields may change but need not: a refused set leaves BufferRate as it was, and
      // the one that is too fast a stream leaves ActualFrequency too.
      ExpectOnlyChanged(before, record, {KVQ_FIELD(ActualFrequency), KVQ_FIELD(BufferRate)});
    } else {
      ExpectOnlyChanged(before, record,
                        {KVQ_FIELD(ActualFrequency), KVQ_FIELD(BufferRate), kStreamFlagsByte});
    }
  }
  ExpectInvariants();
}

// ---------------------------------------------------------------------------
// The snapshot.

TEST_F(ParametersTest, SnapshotHoldsTheAcceptedRecord) {
  Locate(2);
  // The flags start as 0x04 and the frame length of 2 adds 0x08, so the snapshot must hold 0x0C:
  // it is taken from the record after the rewrite. Read low byte first, the word is HighSpeed 01,
  // StreamFlags 0C, then the options 11 and 22.
  CardRecord record = Record(SecondSet{.frame_length = 2, .high_speed = 1, .stream_flags = 0x04,
                                       .option1 = 0x11, .option2 = 0x22});
  ASSERT_EQ(SetParameters(*lib_, &record), ResOk);
  const ParameterSnapshot &snapshot = state().ParameterSnapshot;
  EXPECT_EQ(snapshot.SpeedAndStream, 0x22110C01u);  // bytes 16 to 19, little-endian
  EXPECT_EQ(snapshot.MaxPacketSize, 512);
  EXPECT_EQ(snapshot.FrameLength, 2);
  EXPECT_EQ(snapshot.BufferLength, 1048576u);
  EXPECT_EQ(snapshot.PacketSize, 512);
  EXPECT_EQ(Bits(snapshot.SamplingFrequency), Bits(6000000.0));
  EXPECT_EQ(Bits(snapshot.ActualFrequency), Bits(6000000.0));
  EXPECT_EQ(Bits(snapshot.BufferRate), Bits(6000000.0 / 1048576));
}

// One altered field of an accepted record. Each change has to yield a value that differs from the
// set used in the test below, or the row would prove nothing: FrameLength becomes 1 because the
// accepted set has 2.
struct Change {
  const char *field;
  void (*apply)(CardRecord *);
};
const Change kSnapshotChanges[] = {
    {"HighSpeed byte", [](CardRecord *r) { r->Link.V2.HighSpeed ^= 1; }},
    {"StreamFlags", [](CardRecord *r) { r->Link.V2.StreamFlags ^= 0x80; }},
    {"StreamOption1", [](CardRecord *r) { r->Link.V2.StreamOption1 ^= 1; }},
    {"StreamOption2", [](CardRecord *r) { r->Link.V2.StreamOption2 ^= 1; }},
    {"MaxPacketSize", [](CardRecord *r) { r->MaxPacketSize = 511; }},
    {"FrameLength", [](CardRecord *r) { r->FrameLength = 1; }},
    {"BufferLength", [](CardRecord *r) { r->BufferLength += 512; }},
    {"PacketSize", [](CardRecord *r) { r->PacketSize = 511; }},
    {"SamplingFrequency", [](CardRecord *r) { r->SamplingFrequency = 12000000; }},
    {"ActualFrequency", [](CardRecord *r) {
       // One step to the next double is the smallest change possible, so a comparison with any
       // tolerance would miss it.
       r->ActualFrequency = std::nextafter(r->ActualFrequency, kInf);
     }},
    {"BufferRate", [](CardRecord *r) { r->BufferRate = std::nextafter(r->BufferRate, 0.0); }},
    {"BufferRate to NaN", [](CardRecord *r) { r->BufferRate = kNaN; }},
};

TEST_F(ParametersTest, EveryChangedSnapshotFieldIsNoticed) {
  Locate(2);
  CardRecord accepted = Record(SecondSet{.frame_length = 2, .stream_flags = 0x04,
                                         .option1 = 0x11, .option2 = 0x22});
  ASSERT_EQ(SetParameters(*lib_, &accepted), ResOk);
  ASSERT_TRUE(ParametersUnchanged(*lib_, accepted));
  for (const Change &change : kSnapshotChanges) {
    // Each change works on a fresh copy. If the changes piled up, an ignored field would be hidden
    // by an earlier one that was noticed.
    CardRecord record = accepted;
    change.apply(&record);
    EXPECT_FALSE(ParametersUnchanged(*lib_, record)) << change.field;
  }
}

// The comparison is by value: another record with equal snapshot fields,
// whatever its other fields hold, passes, and so does -0.0 for +0.0.
TEST_F(ParametersTest, EqualRecordsPass) {
  Locate(1);
  CardRecord accepted = Record(FirstSet{});
  ASSERT_EQ(SetParameters(*lib_, &accepted), ResOk);

  // Starting from the pattern makes every field outside the snapshot differ from the accepted
  // record. Only the eight assignments below can make the two match, so a comparison that looked
  // at any other field would fail here.
  CardRecord other = Patterned();
  // The whole word is copied, because the snapshot holds all four of these bytes for a
  // first-generation card as well.
  other.Link.HighSpeed = accepted.Link.HighSpeed;
  other.MaxPacketSize = accepted.MaxPacketSize;
  other.FrameLength = accepted.FrameLength;
  other.BufferLength = accepted.BufferLength;
  other.PacketSize = accepted.PacketSize;
  other.SamplingFrequency = accepted.SamplingFrequency;
  other.ActualFrequency = accepted.ActualFrequency;
  other.BufferRate = accepted.BufferRate;
  EXPECT_TRUE(ParametersUnchanged(*lib_, other));
}

TEST_F(ParametersTest, ZeroRecordPassesBeforeAnyAcceptedCall) {
  CardRecord record{};
  // The snapshot starts out all zero, so a zeroed record matches it although no parameters have
  // been set. The negative zeros pass too, since -0.0 equals +0.0 by value but not by bits.
  EXPECT_TRUE(ParametersUnchanged(*lib_, record));
  record.SamplingFrequency = -0.0;
  record.ActualFrequency = -0.0;
  record.BufferRate = -0.0;
  EXPECT_TRUE(ParametersUnchanged(*lib_, record));
  // A record that KVQUSB_InitCard filled has a nonzero largest packet size.
  record.MaxPacketSize = 512;
  EXPECT_FALSE(ParametersUnchanged(*lib_, record));
}

// A refused call leaves the snapshot of the last accepted one.
TEST_F(ParametersTest, RefusalKeepsTheSnapshot) {
  Locate(1);
  CardRecord accepted = Record(FirstSet{});
  ASSERT_EQ(SetParameters(*lib_, &accepted), ResOk);
  // 44100 Hz in packets of 6 is 7350 packets a second, too many for full speed. The refusal comes
  // at the last rule, when the divider step has already written ActualFrequency, and even then the
  // snapshot must not move.
  CardRecord refused = Record(FirstSet{.frequency = 44100, .packet_size = 6, .buffer_length = 6,
                                       .high_speed = 0});
  EXPECT_EQ(Refused(&refused), ResBadPacketSize);
  EXPECT_TRUE(ParametersUnchanged(*lib_, accepted));
  EXPECT_FALSE(ParametersUnchanged(*lib_, refused));
}

// A NaN in the snapshot matches nothing, not even the same bits.
TEST_F(ParametersTest, NaNMatchesNothing) {
  // The unary plus turns each lambda into a plain function pointer. The braced list needs one
  // common element type, and every lambda has a type of its own.
  for (void (*poison)(CardRecord *) : {
           +[](CardRecord *r) { r->SamplingFrequency = kNaN; },
           +[](CardRecord *r) { r->ActualFrequency = kNaN; },
           +[](CardRecord *r) { r->BufferRate = kNaN; },
       }) {
    CardRecord record{};
    poison(&record);
    // The snapshot is saved directly, because SetParameters would refuse a NaN frequency and
    // compute the two outputs itself. Since NaN is unequal to itself, the record fails against its
    // own copy.
    SaveParameterSnapshot(*lib_, record);
    EXPECT_FALSE(ParametersUnchanged(*lib_, record));
  }
}

// The start compares the record with the snapshot before anything else.
TEST_F(ParametersTest, StartNoticesAChangedBufferRate) {
  Locate(1);
  CardRecord record = Record(FirstSet{});
  ASSERT_EQ(SetParameters(*lib_, &record), ResOk);
  // The record was accepted a moment ago, so the doubled rate is the only thing that can stop the
  // start. The refusal must come before any command goes out and must leave Acquiring false.
  record.BufferRate *= 2;
  card_->ClearLog();
  EXPECT_EQ(StartAcquisition(*lib_, &record), ResParametersChanged);
  EXPECT_TRUE(Sent().empty());
  EXPECT_FALSE(state().Acquiring);
  ExpectInvariants();
}

}  // namespace
}  // namespace kvq
