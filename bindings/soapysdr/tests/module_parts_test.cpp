// The module's own rules, without a card: the formats, the rates per
// channel, and a frame's time.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "sample_formats.h"
#include "frame_time.h"
#include "stream_plan.h"

namespace kvqsoapy {
namespace {

using kvqusb::Generation;

TEST(SampleFormats, FramesBecomeEachChannelsBuffer) {
  const std::vector<int16_t> frames = {1, -2, 3, -4, 32767, -32768};  // three frames of two
  {
    std::vector<int16_t> a(3), b(3);
    void *outs[] = {a.data(), b.data()};
    ConvertFrames({SampleFormat::kS16, 2, false}, frames.data(), 3, outs, 0);
    EXPECT_EQ(a, (std::vector<int16_t>{1, 3, 32767}));
    EXPECT_EQ(b, (std::vector<int16_t>{-2, -4, -32768}));
  }
  {
    std::vector<int16_t> a(8, 99), b(8, 99);
    void *outs[] = {a.data(), b.data()};
    // Written from element 1 on: element 0 stays as it was.
    ConvertFrames({SampleFormat::kCS16, 2, false}, frames.data(), 3, outs, 1);
    EXPECT_EQ(a, (std::vector<int16_t>{99, 99, 1, 0, 3, 0, 32767, 0}));
    EXPECT_EQ(b, (std::vector<int16_t>{99, 99, -2, 0, -4, 0, -32768, 0}));
  }
  {
    std::vector<int16_t> iq(6);
    void *outs[] = {iq.data()};
    ConvertFrames({SampleFormat::kCS16, 2, true}, frames.data(), 3, outs, 0);
    EXPECT_EQ(iq, frames);
  }
  {
    std::vector<std::complex<float>> iq(3), one(6);
    void *outs[] = {iq.data()};
    ConvertFrames({SampleFormat::kCF32, 2, true}, frames.data(), 3, outs, 0);
    EXPECT_EQ(iq[2], std::complex<float>(32767.0f / 32768.0f, -1.0f));
    void *single[] = {one.data()};
    ConvertFrames({SampleFormat::kCF32, 1, false}, frames.data(), 6, single, 0);
    EXPECT_EQ(one[1], std::complex<float>(-2.0f / 32768.0f, 0.0f));
    EXPECT_EQ(one[5], std::complex<float>(-1.0f, 0.0f));
  }
  EXPECT_EQ(ParseSampleFormat("CS8"), std::nullopt);
  EXPECT_EQ(ElementBytes(*ParseSampleFormat("CF32")), 8u);
}

TEST(StreamPlan, FirstGenerationTakesTheNearestDividerPerChannel) {
  struct Case {
    uint16_t frame;
    double requested;
    double divider;
  } cases[] = {
      {1, 333333, 30},      // 333333.3 Hz, not the 322580.6 below
      {1, 48000, 208},      // 48076.9 Hz (+0.16 %) beats 47846.9 (-0.32 %)
      {2, 48000, 104},      // 96153.8 Hz on the card, 48076.9 per channel
      {4, 1000, 2500},      // exact
      {1, 1e9, 20},         // above the range: the fastest
      {4, 1, 8000},         // below it: the slowest
  };
  for (const Case &c : cases) {
    const RateChoice r = NearestChannelRate(Generation::v1, c.frame, c.requested, false);
    EXPECT_EQ(r.sampling_frequency, 10e6 / c.divider) << c.requested;
    EXPECT_EQ(r.channel_rate, 10e6 / c.divider / c.frame) << c.requested;
  }
  EXPECT_EQ(ChannelRateRange(Generation::v1, 4).lowest, 312.5);
  EXPECT_EQ(ChannelRateRange(Generation::v1, 2).highest, 250000);
}

TEST(StreamPlan, SecondGenerationListsWhatItsClocksAndBitsGive) {
  EXPECT_EQ(ListedChannelRates(Generation::v2, 1), (std::vector<double>{3e6, 6e6, 12e6}));
  EXPECT_EQ(ListedChannelRates(Generation::v2, 2), (std::vector<double>{3e6, 6e6}));
  // 12 MS/s on one channel: the 12 MHz clock, or 24 MHz halved when the
  // half-rate bit is asked for.
  RateChoice r = NearestChannelRate(Generation::v2, 1, 12e6, false);
  EXPECT_EQ(r.sampling_frequency, 12e6);
  EXPECT_FALSE(r.half_rate);
  r = NearestChannelRate(Generation::v2, 1, 12e6, true);
  EXPECT_EQ(r.sampling_frequency, 24e6);
  EXPECT_TRUE(r.half_rate);
  // Two channels carry 12,582,912 samples/s at most: 6 MS/s each at best.
  r = NearestChannelRate(Generation::v2, 2, 12e6, false);
  EXPECT_EQ(r.channel_rate, 6e6);
  EXPECT_EQ(NearestChannelRate(Generation::v2, 1, 4e6, false).channel_rate, 3e6);
}

TEST(StreamPlan, SecondGenerationRequestKeepsTheOptionBitsAndSizesTheBuffer) {
  StreamSettings settings;
  settings.stream_flags = 0xff;
  settings.stream_option1 = 0x11;
  const RateChoice r = NearestChannelRate(Generation::v2, 1, 6e6, false);
  kvqusb::Request q = PlanRequest(Generation::v2, r, 1, settings, 512);
  EXPECT_EQ(*q.stream_flags, 0xf3);  // bits 2 and 3 are the rate's and the frame's
  EXPECT_EQ(*q.stream_option1, 0x11);
  // A sixteenth of a second of the stream, in whole packets.
  EXPECT_EQ(*q.buffer_length, 6000000 / 16 / 512 * 512);
  // Full speed: packets of 511, the buffer still in range and whole packets.
  const RateChoice slow = NearestChannelRate(Generation::v2, 1, 3e6, true);
  q = PlanRequest(Generation::v2, slow, 1, {}, 511);
  EXPECT_EQ(*q.buffer_length % 511, 0u);
  EXPECT_GE(*q.buffer_length, 16384u);
  EXPECT_EQ(*q.stream_flags, kvqusb::kStreamFlagHalfRate);
  // The first generation takes the card's optimal set unless told.
  q = PlanRequest(Generation::v1, NearestChannelRate(Generation::v1, 2, 1000, false), 2, {}, 512);
  EXPECT_FALSE(q.buffer_length.has_value());
  EXPECT_FALSE(q.stream_flags.has_value());
}

TEST(FrameTime, FromTheIndexAndTheChannelRate) {
  EXPECT_EQ(FrameTimeNs(0, 6e6), 0);
  EXPECT_EQ(FrameTimeNs(6000000, 6e6), 1000000000);
  EXPECT_EQ(FrameTimeNs(100000, 6e6), 16666667);
  // 10 MHz / 227 on a frame of two: no drift after hours of frames.
  const double rate = 10e6 / 227 / 2;
  EXPECT_EQ(FrameTimeNs(79295154, rate), std::llround(79295154 / rate * 1e9));
}

}  // namespace
}  // namespace kvqsoapy
