// Where in the card's stream a buffer lies, and its time.
//
// A buffer's time is its first frame's index over the channel rate, counted
// from the start. While nothing is lost the index is simply counted. After
// an overrun the driver says only that buffers were overwritten, not how
// many, so the module resumes at the card's live edge and takes that
// buffer's index from the clock: the card fills buffer m by
//   start + (m + 1) x buffer duration,
// and hands it out when the driver's transfer that holds its end completes,
// a little later. The start is learnt from the buffers themselves: the
// earliest arrival relative to its schedule, over a recent window (so the
// card's own clock may drift from the host's). A buffer handed out the
// moment it completes then tells m to within the difference of two
// arrivals' lateness (a transfer's length and the host's latency), which a
// buffer of the default length (a sixteenth of a second) outlasts well
// over twice: m is the nearest whole number.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kvqsoapy {

class StreamClock {
 public:
  // `buffer_seconds`: how long the card takes to fill one buffer.
  explicit StreamClock(double buffer_seconds = 1.0) : buffer_seconds_(buffer_seconds) {}

  // Buffer `index` was handed out at `now` (seconds, a steady clock).
  void Arrived(uint64_t index, double now) {
    const double start = now - static_cast<double>(index + 1) * buffer_seconds_;
    window_start_ = std::min(window_start_, start);
    if (++in_window_ >= kWindow) {
      previous_start_ = window_start_;
      window_start_ = kNever;
      in_window_ = 0;
    }
  }

  // The index of a buffer handed out at `now` the moment it completed;
  // never below `at_least` (the buffer that would have come next).
  uint64_t LiveIndex(double now, uint64_t at_least) const {
    const double start = Start();
    if (start == kNever) return at_least;
    const double index = std::round((now - start) / buffer_seconds_) - 1;
    if (!(index > static_cast<double>(at_least))) return at_least;
    return static_cast<uint64_t>(index);
  }

  double buffer_seconds() const { return buffer_seconds_; }

 private:
  static constexpr double kNever = std::numeric_limits<double>::infinity();
  // Arrivals per window: the estimate follows a card whose clock drifts
  // from the host's, window by window.
  static constexpr unsigned kWindow = 256;
  double Start() const { return std::min(previous_start_, window_start_); }

  double buffer_seconds_;
  double window_start_ = kNever;
  double previous_start_ = kNever;
  unsigned in_window_ = 0;
};

// The time of frame `frame` at `channel_rate` frames per second, in
// nanoseconds from the start.
inline long long FrameTimeNs(uint64_t frame, double channel_rate) {
  if (!(channel_rate > 0)) return 0;
  // In double: exact to well under a nanosecond for years of frames.
  return std::llround(static_cast<double>(frame) * (1e9 / channel_rate));
}

}  // namespace kvqsoapy
