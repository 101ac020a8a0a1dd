// Frames for the page from a history holding a known signal: the trigger
// aligns the window, the envelope fits the columns, the spectrum and the
// measurements are of the signal, a pause freezes the window, and a normal
// trigger with nothing to trigger on sends no trace.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <numbers>

#include "frame.h"

namespace kvqscope {
namespace {

using nlohmann::json;

constexpr double kRate = 100000;  // per channel
constexpr double kTone = 1000;

class FrameTest : public ::testing::Test {
 protected:
  FrameTest() : history_(kHistoryFrames, 2) {}

  // Appends `frames` frames: channel 0 the tone, channel 1 a constant.
  void Feed(size_t frames) {
    std::vector<int16_t> data;
    for (size_t i = 0; i < frames; ++i, ++t_) {
      data.push_back(static_cast<int16_t>(
          std::lround(16000 * std::sin(2 * std::numbers::pi * kTone * static_cast<double>(t_) / kRate))));
      data.push_back(-1234);
    }
    history_.Append(data.data(), data.size());
  }

  json Build(const View &view) { return json::parse(builder_.Build(view)); }

  History history_;
  size_t t_ = 0;
  CaptureCounts counts_;
  FrameBuilder builder_{history_, {2, kRate}, [this] { return counts_; }};
};

TEST_F(FrameTest, TriggeredEnvelopeSpectrumAndMeasurements) {
  Feed(50000);
  counts_.buffers = 7;
  counts_.lost_samples = 99;
  View view;
  view.span_seconds = 0.02;  // 2000 frames, 20 cycles
  view.columns = 500;
  view.trigger = {0, Edge::kRising, 0, 0.25};
  json f = Build(view);
  EXPECT_EQ(f["counts"]["buffers"], 7);
  EXPECT_EQ(f["counts"]["lost"], 99);
  EXPECT_TRUE(f["triggered"].get<bool>());
  const json &trace = f["trace"];
  EXPECT_EQ(trace["span"], 2000);
  EXPECT_FALSE(trace["points"].get<bool>());
  // The crossing sits a quarter into the window, on a rising zero of the tone
  // (every 100 frames), and the window is one of the newest.
  const uint64_t first = trace["first"];
  const uint64_t at = first + trace["trigger"]["frame"].get<uint64_t>();
  EXPECT_EQ(trace["trigger"]["frame"], 500);
  EXPECT_EQ(at % 100, 0u) << at;
  EXPECT_GE(first + 2000, 50000u - 100);
  ASSERT_EQ(trace["channels"].size(), 2u);
  const json &tone = trace["channels"][0];
  ASSERT_EQ(tone["min"].size(), 500u);
  ASSERT_EQ(tone["max"].size(), 500u);
  // Just past the trigger the tone rises from zero: column 125 starts there.
  EXPECT_LE(std::abs(tone["min"][125].get<int>()), 1);
  EXPECT_GT(tone["max"][125].get<int>(), 0);
  EXPECT_EQ(trace["channels"][1]["min"][0], -1234);
  const json &m = f["measurements"];
  EXPECT_EQ(m[0]["max"], 16000);
  EXPECT_EQ(m[0]["min"], -16000);
  EXPECT_NEAR(m[0]["rms"].get<double>(), 16000 / std::sqrt(2), 2);
  EXPECT_NEAR(m[0]["frequency"].get<double>(), kTone, kTone * 1e-3);
  EXPECT_TRUE(m[1]["frequency"].is_null());  // a constant has none
  EXPECT_EQ(m[1]["mean"], -1234);
  const json &s = f["spectrum"];
  EXPECT_EQ(s["bins"], 8192 / 2 + 1);
  EXPECT_DOUBLE_EQ(s["bin_hz"].get<double>(), kRate / 8192);
  EXPECT_EQ(s["channels"][0]["peak_bin"], std::lround(kTone / (kRate / 8192)));
  EXPECT_NEAR(s["channels"][0]["peak_hz"].get<double>(), kTone, kRate / 8192);
  EXPECT_EQ(s["channels"][0]["db"].size(), 500u);  // one value per column
}

TEST_F(FrameTest, FewerFramesThanColumnsAreSentAsPoints) {
  Feed(20000);
  View view;
  view.span_seconds = 0.001;  // 100 frames
  view.columns = 800;
  json f = Build(view);
  EXPECT_TRUE(f["trace"]["points"].get<bool>());
  EXPECT_EQ(f["trace"]["channels"][0]["values"].size(), 100u);
  // The longest window is capped.
  view.span_seconds = 100;
  EXPECT_EQ(builder_.SpanFrames(view), kMaxSpanFrames);
}

TEST_F(FrameTest, PauseFreezesTheWindowWhileTheStreamGoesOn) {
  Feed(30000);
  View view;
  view.span_seconds = 0.01;
  json live = Build(view);
  view.running = false;
  json paused = Build(view);
  Feed(30000);
  json still = Build(view);
  EXPECT_EQ(paused["trace"]["first"], still["trace"]["first"]);
  EXPECT_EQ(paused["trace"]["channels"], still["trace"]["channels"]);
  // A wider view while paused still shows the frozen frames.
  view.span_seconds = 0.05;
  json wider = Build(view);
  EXPECT_LE(wider["trace"]["first"].get<uint64_t>() + 5000, 30000u);
  view.running = true;
  view.span_seconds = 0.01;
  json resumed = Build(view);
  EXPECT_GT(resumed["trace"]["first"].get<uint64_t>(), 30000u);
}

TEST_F(FrameTest, NormalTriggerWithoutACrossingSendsNoTraceAndAutoSendsTheNewest) {
  Feed(30000);
  View view;
  view.span_seconds = 0.01;
  view.trigger = {0, Edge::kRising, 20000, 0.5};  // above the tone
  view.mode = TriggerMode::kNormal;
  json normal = Build(view);
  EXPECT_FALSE(normal["triggered"].get<bool>());
  EXPECT_TRUE(normal["trace"].is_null());
  view.mode = TriggerMode::kAuto;
  json automatic = Build(view);
  EXPECT_FALSE(automatic["triggered"].get<bool>());
  EXPECT_EQ(automatic["trace"]["first"].get<uint64_t>() + 1000, 30000u);
}

TEST_F(FrameTest, AnEmptyHistoryGivesAFrameWithoutTraceOrSpectrum) {
  json f = Build(View{});
  EXPECT_TRUE(f["trace"].is_null());
  EXPECT_TRUE(f["spectrum"].is_null());
  Feed(10);  // less than a window: auto shows what there is
  json g = Build(View{});
  EXPECT_EQ(g["trace"]["span"], 10);
}

}  // namespace
}  // namespace kvqscope
