// record --trigger: the option, and a stream cut to start its pretrigger
// frames before the first crossing, whatever the buffers' boundaries.
#include "triggered_start.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace kvqtool {
namespace {

using kvqscope::Edge;

TEST(TriggerOptionTest, LevelEdgeAndChannel) {
  const struct {
    const char *text;
    bool ok;
    int level;
    Edge edge;
    unsigned channel;
  } cases[] = {
      {"0", true, 0, Edge::kRising, 0},
      {"100:falling", true, 100, Edge::kFalling, 0},
      {"-200:rising:2", true, -200, Edge::kRising, 1},
      {"+5:4", true, 5, Edge::kRising, 3},
      {"-32768:falling:1", true, -32768, Edge::kFalling, 0},
      {"", false, 0, Edge::kRising, 0},
      {"x", false, 0, Edge::kRising, 0},
      {"32768", false, 0, Edge::kRising, 0},
      {"1.5", false, 0, Edge::kRising, 0},
      {"1:up", false, 0, Edge::kRising, 0},
      {"1:rising:5", false, 0, Edge::kRising, 0},
      {"1:rising:0", false, 0, Edge::kRising, 0},
      {"1:rising:2:3", false, 0, Edge::kRising, 0},
      {"1:2:rising", false, 0, Edge::kRising, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto t = ParseTriggerOption(c.text, &error);
    ASSERT_EQ(t.has_value(), c.ok) << error;
    if (!c.ok) {
      EXPECT_NE(error.find("--trigger"), std::string::npos);
      continue;
    }
    EXPECT_EQ(t->level, c.level);
    EXPECT_EQ(t->edge, c.edge);
    EXPECT_EQ(t->channel, c.channel);
  }
}

// Two channels: channel 1 a slow sine, channel 2 its inverse; frame f's
// samples also say f, so every kept frame can be named.
std::vector<int16_t> Stream(size_t frames) {
  std::vector<int16_t> s(2 * frames);
  for (size_t f = 0; f < frames; ++f) {
    const double v = 12000 * std::sin(2 * std::numbers::pi * static_cast<double>(f) / 400.0 + 1.0);
    s[2 * f] = static_cast<int16_t>(std::lround(v));
    s[2 * f + 1] = static_cast<int16_t>(-std::lround(v));
  }
  return s;
}

struct Recorded {
  std::vector<int16_t> file;
  uint64_t frame_in_file = 0;
  uint64_t frame_in_stream = 0;
};

Recorded Record(const std::vector<int16_t> &stream, TriggerOption trigger, uint64_t pretrigger,
           size_t buffer_frames, size_t discontinuity_at_buffer = SIZE_MAX) {
  TriggeredStart start(trigger, pretrigger, 2, 2 * buffer_frames);
  Recorded run;
  size_t buffer = 0;
  for (size_t at = 0; at < stream.size(); at += 2 * buffer_frames, ++buffer) {
    if (buffer == discontinuity_at_buffer) start.Discontinuity();
    const auto piece = start.Feed(std::span<const int16_t>(stream).subspan(
        at, std::min(2 * buffer_frames, stream.size() - at)));
    run.file.insert(run.file.end(), piece.begin(), piece.end());
  }
  EXPECT_TRUE(start.triggered());
  run.frame_in_file = start.frame_in_file();
  run.frame_in_stream = start.frame_in_stream();
  return run;
}

TEST(TriggeredStartTest, TheFileStartsItsPretriggerFramesBeforeTheCrossing) {
  const auto stream = Stream(4000);
  const struct {
    const char *name;
    TriggerOption trigger;
    uint64_t pretrigger;
    size_t buffer_frames;
  } cases[] = {
      {"rising on ch 1, kept frames from earlier buffers", {0, Edge::kRising, 0}, 150, 100},
      {"falling on ch 1, within one buffer", {3000, Edge::kFalling, 0}, 20, 500},
      {"rising on ch 2, kept frames from the ring", {-5000, Edge::kRising, 1}, 33, 16},
      {"no pretrigger", {0, Edge::kRising, 0}, 0, 100},
      {"buffers of a frame", {0, Edge::kFalling, 1}, 7, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Recorded run = Record(stream, c.trigger, c.pretrigger, c.buffer_frames);
    EXPECT_EQ(run.frame_in_file, c.pretrigger);
    // The file is the stream from the first kept frame on, unbroken.
    const size_t first = static_cast<size_t>(run.frame_in_stream - run.frame_in_file);
    ASSERT_EQ(run.file.size(), stream.size() - 2 * first);
    EXPECT_TRUE(std::equal(run.file.begin(), run.file.end(), stream.begin() + 2 * static_cast<ptrdiff_t>(first)));
    // At the trigger frame the channel has just crossed the level the right way.
    const size_t t = 2 * static_cast<size_t>(run.frame_in_file) + c.trigger.channel;
    const int before = run.file[t - 2 * (run.frame_in_file > 0 ? 1 : 0)];
    const int at = run.file[t];
    if (c.trigger.edge == Edge::kRising) {
      EXPECT_GE(at, c.trigger.level);
      if (run.frame_in_file > 0) {
        EXPECT_LT(before, c.trigger.level);
      }
    } else {
      EXPECT_LE(at, c.trigger.level);
      if (run.frame_in_file > 0) {
        EXPECT_GT(before, c.trigger.level);
      }
    }
  }
}

TEST(TriggeredStartTest, FewerKeptFramesWhenTheStreamHadNotDeliveredThemOrLostSome) {
  const auto stream = Stream(4000);
  // Channel 1 starts at +10098 and first rises through 0 near frame 336.
  const Recorded early = Record(stream, {0, Edge::kRising, 0}, 1000, 100);
  EXPECT_EQ(early.frame_in_file, early.frame_in_stream);  // all it had
  EXPECT_LT(early.frame_in_stream, 1000u);
  // Samples lost before buffer 3 (frame 300): nothing before it is kept.
  const Recorded lost = Record(stream, {0, Edge::kRising, 0}, 1000, 100, 3);
  EXPECT_GE(lost.frame_in_stream, 300u);
  EXPECT_EQ(lost.frame_in_file, lost.frame_in_stream - 300);
}

}  // namespace
}  // namespace kvqtool
