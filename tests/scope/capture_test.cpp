// The acquisition loop on a scripted card and a virtual clock: every buffer
// reaches the history, the counts are right, and the lost samples after an
// overrun are what the card produced while nobody read.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "capture.h"

namespace kvqscope {
namespace {

constexpr uint32_t kBuffer = 1000;
constexpr double kRate = 10000;  // a buffer every 0.1 s

// One answer of the card: the virtual time that passes before the request
// (the tool was held up), how long the request takes, and its result.
struct Step {
  double pause;
  double takes;
  int result;
};

class ScriptedCard : public SampleSource {
 public:
  ScriptedCard(std::vector<Step> steps, std::atomic<bool> *stop)
      : steps_(std::move(steps)), stop_(stop) {}

  int Read(int16_t *buffer) override {
    if (next_ == steps_.size()) {
      stop_->store(true);
      return 17;
    }
    const Step &s = steps_[next_++];
    now_ += s.pause + s.takes;
    if (s.result == 0) {
      for (uint32_t i = 0; i < kBuffer; ++i) buffer[i] = static_cast<int16_t>(delivered_);
      ++delivered_;
    }
    return s.result;
  }
  double now() const { return now_; }

 private:
  std::vector<Step> steps_;
  std::atomic<bool> *stop_;
  size_t next_ = 0;
  double now_ = 0;
  int delivered_ = 0;
};

struct Outcome {
  CaptureCounts counts;
  uint64_t frames_in_history;
};

Outcome RunScript(std::vector<Step> steps) {
  std::atomic<bool> stop{false};
  ScriptedCard card(std::move(steps), &stop);
  History history(100000, 1);
  Capture capture(card, history, kBuffer, kRate, [&card] { return card.now(); });
  std::vector<int16_t> buffer(kBuffer);
  capture.Run(stop, buffer.data());
  return {capture.counts(), history.frames_written()};
}

std::vector<Step> Waited(int n) { return std::vector<Step>(static_cast<size_t>(n), {0, 0.1, 0}); }

TEST(Capture, EveryBufferReachesTheHistoryAndNothingIsLostWithoutAnOverrun) {
  auto steps = Waited(5);
  steps.push_back({0, 0.0, 0});   // one that was ready at once
  steps.push_back({0, 1.0, 17});  // a not-ready answer is waited out
  steps.push_back({0.4, 0.1, 0});  // held up, but the ring kept it all
  Outcome r = RunScript(steps);
  EXPECT_EQ(r.counts.buffers, 7u);
  EXPECT_EQ(r.counts.samples, 7 * kBuffer);
  EXPECT_EQ(r.frames_in_history, 7 * kBuffer);
  EXPECT_EQ(r.counts.not_ready, 2u);  // the script's and the one that ends it
  EXPECT_EQ(r.counts.overwritten, 0u);
  EXPECT_EQ(r.counts.lost_samples, 0u);
  EXPECT_TRUE(r.counts.ended);
  EXPECT_EQ(r.counts.failure, 0);
}

TEST(Capture, LostSamplesAreTheBuffersTheCardProducedWhileTheToolWasHeldUp) {
  struct Case {
    const char *what;
    double stall;      // seconds the tool stood still
    uint32_t held;     // buffers the ring still held afterwards
    uint64_t lost;     // buffers lost
  };
  const Case cases[] = {
      {"a second, ring of two", 1.0, 2, 8},
      {"three seconds, ring of sixteen", 3.0, 16, 14},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto steps = Waited(5);
    steps.push_back({c.stall, 0, 12});  // the driver overwrote buffers
    for (uint32_t i = 0; i < c.held; ++i) steps.push_back({0, 0, 0});  // the held ones, at once
    auto more = Waited(3);
    steps.insert(steps.end(), more.begin(), more.end());
    Outcome r = RunScript(steps);
    EXPECT_EQ(r.counts.overwritten, 1u);
    EXPECT_EQ(r.counts.buffers, 5 + c.held + 3);
    EXPECT_EQ(r.counts.lost_samples, c.lost * kBuffer);
  }
}

TEST(Capture, EndsOnAFailedRequestOrACardThatStopsDelivering) {
  auto fatal = Waited(3);
  fatal.push_back({0, 0, 6});  // card removed
  fatal.push_back({0, 0.1, 0});
  Outcome r = RunScript(fatal);
  EXPECT_EQ(r.counts.failure, 6);
  EXPECT_EQ(r.counts.buffers, 3u);
  EXPECT_TRUE(r.counts.ended);

  // Not ready for longer than the stall limit (10 s plus two buffers).
  auto stalled = Waited(2);
  for (int i = 0; i < 11; ++i) stalled.push_back({0, 1.0, 17});
  stalled.push_back({0, 0.1, 0});
  Outcome s = RunScript(stalled);
  EXPECT_EQ(s.counts.failure, 17);
  EXPECT_EQ(s.counts.buffers, 2u);
}

}  // namespace
}  // namespace kvqscope
