// The scope's analysis on small, exactly known blocks of frames: history,
// trigger, envelope, measurements, frequency and spectrum.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>
#include <vector>

#include "analysis.h"
#include "history.h"
#include "fft.h"

namespace kvqscope {
namespace {

std::vector<int16_t> Sine(size_t frames, double cycles_per_frame, double amplitude,
                          double phase = 0) {
  std::vector<int16_t> out(frames);
  for (size_t i = 0; i < frames; ++i) {
    out[i] = static_cast<int16_t>(std::lround(
        amplitude * std::sin(2 * std::numbers::pi * cycles_per_frame * static_cast<double>(i) + phase)));
  }
  return out;
}

std::vector<int16_t> Iota(size_t count, int16_t from = 0) {
  std::vector<int16_t> v(count);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// The forward detector finds the crossings the scope's backward search
// would pick, block boundaries or not.
TEST(EdgeDetector, FindsTheCrossingsFindTriggerPicksAcrossBlocks) {
  struct Case {
    const char *name;
    std::vector<int16_t> samples;
    Edge edge;
    int level;
    int hysteresis;
  };
  std::vector<int16_t> noisy = Sine(4000, 1.0 / 250, 10000);
  for (size_t i = 0; i < noisy.size(); ++i) noisy[i] = static_cast<int16_t>(noisy[i] + static_cast<int>(i % 7) * 40 - 120);
  const Case cases[] = {
      {"sine rising", Sine(3000, 1.0 / 300, 12000), Edge::kRising, 0, 200},
      {"sine falling", Sine(3000, 1.0 / 300, 12000), Edge::kFalling, 5000, 200},
      {"noisy sine, hysteresis", noisy, Edge::kRising, 0, 400},
      {"noisy sine, no hysteresis", noisy, Edge::kRising, 0, 1},
      {"square", [] {
         std::vector<int16_t> v(2000);
         for (size_t i = 0; i < v.size(); ++i) v[i] = (i / 100) % 2 ? 8000 : -8000;
         return v;
       }(), Edge::kFalling, 0, 100},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Frames all{c.samples, 1};
    // Every crossing the detector finds in one go...
    std::vector<size_t> found;
    EdgeDetector whole({0, c.edge, c.level, 0.0}, c.hysteresis);
    for (size_t from = 0;;) {
      auto t = whole.Next(all, from);
      if (!t) break;
      found.push_back(t->frame);
      from = t->frame + 1;
    }
    ASSERT_GE(found.size(), 3u);
    // ...is, for the block ending just after it, the latest one FindTrigger picks.
    for (size_t frame : found) {
      const Frames upto{std::span<const int16_t>(c.samples).first(frame + 1), 1};
      auto latest = FindTrigger(upto, {0, c.edge, c.level, 1.0}, 1, c.hysteresis);
      ASSERT_TRUE(latest);
      EXPECT_EQ(latest->frame, frame);
    }
    // Fed in blocks of 37 frames, the detector finds the same frames.
    std::vector<size_t> blocked;
    EdgeDetector pieces({0, c.edge, c.level, 0.0}, c.hysteresis);
    for (size_t start = 0; start < c.samples.size(); start += 37) {
      const size_t count = std::min<size_t>(37, c.samples.size() - start);
      const Frames block{std::span<const int16_t>(c.samples).subspan(start, count), 1};
      for (size_t from = 0;;) {
        auto t = pieces.Next(block, from);
        if (!t) break;
        blocked.push_back(start + t->frame);
        from = t->frame + 1;
      }
    }
    EXPECT_EQ(blocked, found);
  }
}

TEST(EdgeDetector, WaitsToBeArmedAndWatchesItsOwnChannel) {
  // Starting above the level: the first rise is no trigger until the signal
  // has been below it by the hysteresis.
  const std::vector<int16_t> frames = {500, 0,  // frame 0: ch 0 high
                                       -50, 0, 100, 0,      // a dip too shallow to arm
                                       -500, 0, 300, 9};    // armed, then the crossing
  EdgeDetector d({0, Edge::kRising, 0, 0.5}, 200);
  auto t = d.Next(Frames{frames, 2});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->frame, 4u);
  EXPECT_DOUBLE_EQ(t->fraction, 500.0 / 800.0);
  EdgeDetector other({2, Edge::kRising, 0, 0.5}, 1);  // no such channel
  EXPECT_FALSE(other.Next(Frames{frames, 2}));
  d.Reset();
  EXPECT_FALSE(d.Next(Frames{std::span<const int16_t>(frames).subspan(8), 2}));
}

TEST(History, KeepsTheNewestWholeFramesAcrossTheWrapAndSplitBuffers) {
  History h(5, 2);  // five frames of two channels
  std::vector<int16_t> samples = Iota(15);  // 7.5 frames
  h.Append(samples.data(), 3);               // one frame and half of the next
  h.Append(samples.data() + 3, 12);          // the rest
  EXPECT_EQ(h.frames_written(), 7u);
  std::vector<int16_t> out;
  EXPECT_EQ(h.CopyNewest(3, &out), 4u);
  EXPECT_EQ(out, (std::vector<int16_t>{8, 9, 10, 11, 12, 13}));
  EXPECT_EQ(h.CopyNewest(100, &out), 2u);  // only the capacity is held
  EXPECT_EQ(out, (std::vector<int16_t>{4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
  const int16_t last = 15;  // completes the frame 14, 15
  h.Append(&last, 1);
  EXPECT_EQ(h.CopyNewest(1, &out), 7u);
  EXPECT_EQ(out, (std::vector<int16_t>{14, 15}));
  // A buffer larger than the whole ring keeps only its end.
  std::vector<int16_t> big = Iota(40, 100);
  h.Append(big.data(), big.size());
  EXPECT_EQ(h.CopyNewest(5, &out), 28u - 5u);
  EXPECT_EQ(out.front(), 130);
  EXPECT_EQ(out.back(), 139);
}

TEST(Trigger, FindsTheLatestCrossingThatLeavesRoomForTheWindow) {
  // A square wave, period 20: low for frames 0-9, high 10-19, ...; rising
  // edges at 10, 30, 50, 70; falling at 20, 40, 60, 80 (100 frames).
  std::vector<int16_t> square(100);
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 10) % 2 ? 1000 : -1000;
  const Frames frames{square, 1};
  struct Case {
    const char *what;
    Edge edge;
    int level;
    double position;
    size_t span;
    std::optional<size_t> expected;
  };
  const Case cases[] = {
      {"rising, centred", Edge::kRising, 0, 0.5, 20, 90},
      {"rising, window fills the end", Edge::kRising, 0, 0.5, 40, 70},
      {"rising at the left edge", Edge::kRising, 0, 0.0, 40, 50},
      {"rising at the right edge", Edge::kRising, 0, 1.0, 40, 90},
      {"falling, centred", Edge::kFalling, 0, 0.5, 20, 80},
      {"level above the signal", Edge::kRising, 1001, 0.5, 20, std::nullopt},
      {"level below the signal", Edge::kFalling, -1001, 0.5, 20, std::nullopt},
      {"window longer than the frames", Edge::kRising, 0, 0.5, 101, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto t = FindTrigger(frames, {0, c.edge, c.level, c.position}, c.span, 10);
    ASSERT_EQ(t.has_value(), c.expected.has_value());
    if (t) {
      EXPECT_EQ(t->frame, *c.expected);
    }
  }
}

TEST(Trigger, InterpolatesTheCrossingAndHonoursTheChannelAndHysteresis) {
  // Channel 0 is constant; channel 1 ramps through the level between frames.
  std::vector<int16_t> data;
  const int16_t ramp[] = {-300, -200, -100, 50, 150, 250};
  for (int16_t v : ramp) {
    data.push_back(7);
    data.push_back(v);
  }
  const Frames frames{data, 2};
  auto t = FindTrigger(frames, {1, Edge::kRising, 0, 0.5, }, 4, 10);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->frame, 3u);
  EXPECT_NEAR(t->fraction, 100.0 / 150.0, 1e-12);
  EXPECT_FALSE(FindTrigger(frames, {0, Edge::kRising, 0, 0.5}, 4, 10));
  EXPECT_FALSE(FindTrigger(frames, {2, Edge::kRising, 0, 0.5}, 4, 10));  // no such channel

  // Noise around the level after one real edge: with a hysteresis wider than
  // the noise only the real edge triggers; without, the last wiggle does.
  std::vector<int16_t> noisy = {-500, -500, -500, 0, 5, -5, 5, -5, 5, -5, 5, -5, 5, -5};
  const Frames n{noisy, 1};
  auto robust = FindTrigger(n, {0, Edge::kRising, 0, 0.0}, 2, 100);
  ASSERT_TRUE(robust);
  EXPECT_EQ(robust->frame, 3u);
  auto jittery = FindTrigger(n, {0, Edge::kRising, 0, 0.0}, 2, 1);
  ASSERT_TRUE(jittery);
  EXPECT_EQ(jittery->frame, 12u);
}

TEST(Envelope, EachColumnHoldsTheExtremesOfItsFrames) {
  // Two channels: a ramp 0..99 and its negation.
  std::vector<int16_t> data;
  for (int16_t i = 0; i < 100; ++i) {
    data.push_back(i);
    data.push_back(static_cast<int16_t>(-i));
  }
  const Frames frames{data, 2};
  Envelope e = MakeEnvelope(frames, 0, 10, 80, 8);  // 10 frames per column
  ASSERT_EQ(e.min.size(), 8u);
  for (size_t c = 0; c < 8; ++c) {
    EXPECT_EQ(e.min[c], 10 + 10 * static_cast<int>(c));
    EXPECT_EQ(e.max[c], 19 + 10 * static_cast<int>(c));
  }
  Envelope neg = MakeEnvelope(frames, 1, 0, 100, 3);  // uneven columns cover every frame
  ASSERT_EQ(neg.min.size(), 3u);
  EXPECT_EQ(neg.max.front(), 0);
  EXPECT_EQ(neg.min.back(), -99);
  EXPECT_EQ(neg.min[0] - 1, neg.max[1]);  // no frame between columns is skipped
  EXPECT_EQ(neg.min[1] - 1, neg.max[2]);
  Envelope few = MakeEnvelope(frames, 0, 95, 50, 800);  // clipped to the frames held
  EXPECT_EQ(few.min, (std::vector<int16_t>{95, 96, 97, 98, 99}));
  EXPECT_EQ(few.min, few.max);
}

TEST(Measurements, MinMaxMeanAndRmsOfTheWindow) {
  std::vector<int16_t> data = {100, -100, 100, -100, 32767, -32768};
  const Frames frames{data, 1};
  Measurement m = Measure(frames, 0, 0, 4);
  EXPECT_EQ(m.min, -100);
  EXPECT_EQ(m.max, 100);
  EXPECT_DOUBLE_EQ(m.mean, 0);
  EXPECT_DOUBLE_EQ(m.rms, 100);
  Measurement all = Measure(frames, 0, 0, 6);
  EXPECT_EQ(all.min, -32768);
  EXPECT_EQ(all.max, 32767);
  EXPECT_DOUBLE_EQ(all.mean, -1.0 / 6);
  std::vector<int16_t> dc(10, -250);
  Measurement d = Measure(Frames{dc, 1}, 0, 0, 10);
  EXPECT_DOUBLE_EQ(d.mean, -250);
  EXPECT_DOUBLE_EQ(d.rms, 250);  // the RMS includes the DC
}

TEST(Frequency, FromTheRisingCrossingsOfThePeriodicSignal) {
  struct Case {
    double cycles_per_frame;
    double amplitude;
    double offset;
  };
  const Case cases[] = {{0.01, 16000, 0}, {0.0123, 500, 0}, {0.2, 30000, 0}, {0.05, 1000, 3000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cycles_per_frame);
    auto s = Sine(5000, c.cycles_per_frame, c.amplitude, 0.3);
    for (auto &v : s) v = static_cast<int16_t>(v + c.offset);
    auto f = MeasureFrequency(Frames{s, 1}, 0);
    ASSERT_TRUE(f);
    EXPECT_NEAR(*f, c.cycles_per_frame, c.cycles_per_frame * 1e-3);
  }
  std::vector<int16_t> flat(1000, 42);
  EXPECT_FALSE(MeasureFrequency(Frames{flat, 1}, 0));
  auto tiny = Sine(1000, 0.01, 3);  // below the smallest swing
  EXPECT_FALSE(MeasureFrequency(Frames{tiny, 1}, 0));
  auto one_cycle = Sine(150, 0.01, 1000);  // one rising crossing only
  EXPECT_FALSE(MeasureFrequency(Frames{one_cycle, 1}, 0));
}

TEST(Spectrum, PeakAtTheToneBinAtItsLevel) {
  SpectrumAnalyzer analyzer;
  const size_t size = 4096;
  struct Case {
    Window window;
    double bin;        // the tone, in bins
    double amplitude;  // of full scale
  };
  const Case cases[] = {{Window::kHann, 100, 0.5},
                        {Window::kRectangular, 100, 0.25},
                        {Window::kBlackman, 500, 1.0},
                        {Window::kHann, 233.3, 0.5}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bin);
    // Two channels: the tone on channel 1, silence on channel 0.
    auto tone = Sine(size * 2, c.bin / size, c.amplitude * 32767);
    std::vector<int16_t> data;
    for (int16_t v : tone) {
      data.push_back(0);
      data.push_back(v);
    }
    Spectrum s = analyzer.Analyze(Frames{data, 2}, 1, size, c.window);
    ASSERT_EQ(s.db.size(), size / 2 + 1);
    EXPECT_EQ(s.peak_bin, static_cast<size_t>(std::lround(c.bin)));
    EXPECT_NEAR(s.peak_frequency * size, c.bin, 0.15);
    if (c.bin == std::floor(c.bin)) {
      EXPECT_NEAR(s.peak_db, 20 * std::log10(c.amplitude), 0.05);
    }
    Spectrum quiet = analyzer.Analyze(Frames{data, 2}, 0, size, c.window);
    EXPECT_LT(*std::max_element(quiet.db.begin(), quiet.db.end()), -150);
  }
  std::vector<int16_t> few(100);
  EXPECT_TRUE(analyzer.Analyze(Frames{few, 1}, 0, 256, Window::kHann).db.empty());
  EXPECT_TRUE(analyzer.Analyze(Frames{few, 1}, 0, 48, Window::kHann).db.empty());  // not 2^n
}

TEST(Spectrum, ReducedBinsKeepEachGroupsStrongest) {
  const std::vector<float> db = {-10, -50, -3, -60, -70, -80, -90, -1, -20};
  EXPECT_EQ(ReduceBins(db, 3), (std::vector<float>{-3, -60, -1}));
  EXPECT_EQ(ReduceBins(db, 20), db);
}

}  // namespace
}  // namespace kvqscope
