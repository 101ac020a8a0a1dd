// One frame for the page: the trigger-aligned window of every channel reduced
// to the plot's pixel columns, the spectrum bins, the measurements and the
// stream's counts, as a JSON text. One builder per page, since each page has
// its own view and its own pause.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "history.h"
#include "fft.h"
#include "view.h"

namespace kvqscope {

// The longest window a frame reduces, and what a pause keeps.
inline constexpr size_t kMaxSpanFrames = size_t{1} << 20;
inline constexpr size_t kFrozenFrames = 2 * kMaxSpanFrames;
// What the history must hold for that.
inline constexpr size_t kHistoryFrames = kFrozenFrames;

struct StreamInfo {
  unsigned channels = 1;
  double channel_rate = 1;  // frames per second
};

class FrameBuilder {
 public:
  using Counts = std::function<CaptureCounts()>;

  FrameBuilder(const History &history, StreamInfo stream, Counts counts);

  std::string Build(const View &view);

  // The frames a view's window spans.
  size_t SpanFrames(const View &view) const;

 private:
  // The newest frames to work on: live from the history, or from what was
  // kept when the view paused. Returns the stream index of the first.
  uint64_t Acquire(const View &view, size_t frames, Frames *out);

  const History &history_;
  const StreamInfo stream_;
  Counts counts_;
  std::vector<int16_t> scratch_;
  std::vector<int16_t> frozen_;
  uint64_t frozen_first_ = 0;
  bool frozen_valid_ = false;
  SpectrumAnalyzer spectrum_;
  uint64_t sequence_ = 0;
};

}  // namespace kvqscope
