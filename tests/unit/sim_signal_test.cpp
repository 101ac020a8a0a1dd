// The simulated card's signals: the shapes, their period and amplitude, the
// interleaved channels, and the table wrapping that the buffer path relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "protocol/firmware_protocol.h"
#include "sim/signal_table.h"
#include "support/sim_fixture.h"

namespace kvq::testing {
namespace {

using sim::Signal;
using sim::SignalTable;

std::vector<int16_t> Words(const SignalTable &table, uint64_t first, size_t count) {
  std::vector<uint8_t> bytes(2 * count);
  table.Fill(first, bytes.data(), bytes.size());
  std::vector<int16_t> words(count);
  for (size_t i = 0; i < count; ++i) {
    words[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
  return words;
}

struct Shape {
  Signal signal;
  // Channel 0 at frames 0, 12, 24 and 36 of a 48-frame period, amplitude 0.5.
  int16_t quarter[4];
};

class SimSignalShapeTest : public ::testing::TestWithParam<Shape> {};

TEST_P(SimSignalShapeTest, PeriodAmplitudeAndChannels) {
  const Shape &shape = GetParam();
  for (uint32_t frame : {1u, 2u, 4u}) {
    SCOPED_TRACE(frame);
    SignalTable table;
    table.Build(shape.signal, 1000, 0.5, 48000, frame);  // 48 frames a period
    std::vector<int16_t> words = Words(table, 0, 200'000);  // past the table's end
    for (int q = 0; q < 4; ++q) {
      EXPECT_EQ(words[static_cast<size_t>(12 * q) * frame], shape.quarter[q]) << "quarter " << q;
    }
    for (size_t n = 0; n + 48 * frame < words.size(); ++n) {
      ASSERT_EQ(words[n], words[n + 48 * frame]) << "not periodic at word " << n;
      ASSERT_LE(std::abs(words[n]), 16384) << "beyond the amplitude at word " << n;
    }
    // Channel c runs c quarter periods ahead of channel 0.
    for (uint32_t c = 1; c < frame; ++c) {
      for (size_t f = 0; f < 96; ++f) {
        ASSERT_EQ(words[f * frame + c], words[(f + 12 * c) * frame]) << "channel " << c;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, SimSignalShapeTest,
                         ::testing::Values(Shape{Signal::kSine, {0, 16384, 0, -16384}},
                                           Shape{Signal::kSquare, {16384, 16384, -16384, -16384}},
                                           Shape{Signal::kTriangle, {0, 16384, 0, -16384}},
                                           Shape{Signal::kSawtooth, {0, 8192, -16384, -8192}}));

TEST(SimSignalTest, CounterIsTheWordNumberAndWrapsInsideOneFill) {
  SignalTable table;
  table.Build(Signal::kCounter, 1000, 0.5, 6e6, 4);
  std::vector<int16_t> words = Words(table, 65530, 12);
  for (size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(static_cast<uint16_t>(words[i]), static_cast<uint16_t>(65530 + i));
  }
  EXPECT_EQ(static_cast<uint16_t>(Words(table, (uint64_t{1} << 40) + 7, 1)[0]), 7);
}

TEST(SimSignalTest, FillGivesTheSameBytesWhereverTheBufferLies) {
  // The table is held twice and mirrored; whichever part a copy comes from,
  // the bytes are those of the stream.
  SignalTable table;
  table.Build(Signal::kSine, 1000, 0.5, 6e6, 2);
  constexpr size_t kBytes = 40000;
  std::vector<uint8_t> expected(kBytes), memory(kBytes + 4096 + 2);
  for (uint64_t first : {uint64_t{0}, uint64_t{16384}, uint64_t{123457}}) {
    std::vector<int16_t> words = Words(table, first, kBytes / 2);
    for (size_t offset = 0; offset <= 4096; offset += 16) {
      uint8_t *out = memory.data() + offset + (offset % 32 == 16 ? 2 : 0);
      table.Fill(first, out, kBytes);
      for (size_t i = 0; i < kBytes / 2; ++i) {
        ASSERT_EQ(static_cast<int16_t>(out[2 * i] | out[2 * i + 1] << 8), words[i])
            << "first " << first << " offset " << offset << " word " << i;
      }
    }
  }
  // Longer than the mirror: several copies, still the counter's words.
  SignalTable counter;
  counter.Build(Signal::kCounter, 1000, 0.5, 6e6, 1);
  std::vector<int16_t> long_run = Words(counter, 70000, 600'000);
  for (size_t i = 0; i < long_run.size(); ++i) {
    ASSERT_EQ(static_cast<uint16_t>(long_run[i]), static_cast<uint16_t>(70000 + i)) << i;
  }
}

TEST(SimSignalTest, NoiseIsBoundedVariedAndTheSameEveryRun) {
  SignalTable first, second;
  first.Build(Signal::kNoise, 1000, 0.25, 6e6, 1);
  second.Build(Signal::kNoise, 1000, 0.25, 6e6, 1);
  std::vector<int16_t> words = Words(first, 0, 100'000);
  EXPECT_EQ(words, Words(second, 0, 100'000));
  double sum = 0;
  for (int16_t w : words) {
    ASSERT_LE(std::abs(w), 8192);
    sum += w;
  }
  EXPECT_LT(std::abs(sum / static_cast<double>(words.size())), 200) << "centred on zero";
  auto [low, high] = std::minmax_element(words.begin(), words.end());
  EXPECT_LT(*low, -7000);
  EXPECT_GT(*high, 7000);
}

TEST(SimSignalTest, PeriodTooLongForATableIsComputedWordByWord) {
  SignalTable table;
  table.Build(Signal::kSine, 1, 1.0, 6e6, 2);  // 6 million frames a period
  EXPECT_EQ(Words(table, 2 * 1'500'000, 1)[0], 32767);
  EXPECT_EQ(Words(table, 2 * 4'500'000, 1)[0], -32767);
  EXPECT_EQ(Words(table, 2 * 1'500'000 + 1, 1)[0], 0) << "channel 1 a quarter ahead";
  EXPECT_EQ(Words(table, 2 * 7'500'000, 1)[0], 32767) << "next period";
}

TEST(SimSignalTest, AmplitudeScalesFullScale) {
  for (double amplitude : {0.0, 0.1, 1.0}) {
    SignalTable table;
    table.Build(Signal::kSquare, 1000, amplitude, 48000, 1);
    EXPECT_EQ(Words(table, 0, 1)[0], std::lround(amplitude * 32767)) << amplitude;
  }
}

// Through the card: two channels at 6 MHz each, the default 1 kHz sine.
class SimCardSignalTest : public SimCardTest {};

TEST_F(SimCardSignalTest, TwoChannelStreamInterleavesQuadratureSines) {
  sim::SimulatedCard &card = AddCard(2);
  ASSERT_TRUE(OpenPipes(card));
  // Packets of 500 words: the buffer is 48 whole packets.
  ASSERT_EQ(Exchange({PacketMarker, CMD_SET_PARAMETERS, 6, 0x08, 0, 0, 0xE8, 0x03}),
            std::vector<uint8_t>{0});
  EXPECT_EQ(card.sample_rate(), 12e6);
  EXPECT_EQ(card.frame(), 2u);
  ASSERT_EQ(BeginStream(24000, 500), 0u);
  ASSERT_EQ(Write({PacketMarker, CMD_START_STREAM}), 0u);
  std::vector<uint8_t> buffer;
  ASSERT_EQ(ReadBuffer(&buffer), 0u);
  EXPECT_EQ(clock_.NowMicros() - 1'000'000, 2000u) << "24000 words at 12 MHz";
  // 6000 frames a period: channel 0 peaks at frame 1500, channel 1 at 0.
  EXPECT_EQ(static_cast<int16_t>(WordAt(buffer, 2 * 1500)), 16384);
  EXPECT_EQ(static_cast<int16_t>(WordAt(buffer, 1)), 16384);
  EXPECT_EQ(static_cast<int16_t>(WordAt(buffer, 0)), 0);
}

}  // namespace
}  // namespace kvq::testing
