/*
 * Finds trigger points in blocks of interleaved samples and reduces them to envelopes, levels and
 * a frequency. The free functions keep no state, while EdgeDetector carries its arming and last
 * value from call to call. Both trigger searches flip the sign of samples and level for a falling
 * edge, so one rising test serves both directions. SwingOf feeds the hysteresis as well as the
 * frequency, and a caller that already has the swing can pass it in and spare a second pass.
 */
#include "analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kvqscope {
namespace {

// Rising crossings of `level` in sign-flipped data become falling ones.
int Oriented(int value, Edge edge) { return edge == Edge::kRising ? value : -value; }

}  // namespace

Swing SwingOf(const Frames &frames, unsigned channel) {
  const size_t n = frames.count();
  if (n == 0 || channel >= frames.channels) return {};
  if (frames.channels == 1) {
    auto [lo, hi] = std::minmax_element(frames.data.begin(), frames.data.begin() + static_cast<ptrdiff_t>(n));
    return {*lo, *hi};
  }
  int lo = std::numeric_limits<int>::max();
  int hi = std::numeric_limits<int>::min();
  for (size_t f = 0; f < n; ++f) {
    const int v = frames.at(f, channel);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  return {lo, hi};
}

// A swing of 1000 codes gives 20; a swing of 40 divides to 0 and is raised to 1.
int TriggerHysteresis(const Swing &swing) { return std::max(1, (swing.max - swing.min) / 50); }

int TriggerHysteresis(const Frames &frames, unsigned channel) {
  return TriggerHysteresis(SwingOf(frames, channel));
}

std::optional<TriggerPoint> FindTrigger(const Frames &frames, const TriggerSettings &trigger, size_t span,
                                        int hysteresis) {
  const size_t n = frames.count();
  if (trigger.channel >= frames.channels || span == 0 || span > n) return std::nullopt;
  const double position = std::clamp(trigger.position, 0.0, 1.0);
  const auto pre = static_cast<size_t>(std::llround(position * static_cast<double>(span)));
  const size_t post = span - pre;
  // Trigger frames t with t - pre >= 0 and t + post <= n, and t >= 1 for the
  // frame before the crossing.
  const size_t lo = std::max<size_t>(pre, 1);
  // With 250 frames, a span of 100 and position 0.5, pre and post are both 50 and the search runs
  // from frame 200 down to 50. Position 1 makes post 0, and n - 1 then keeps the search inside the
  // block.
  const size_t hi = std::min(n - post, n - 1);  // inclusive
  if (lo > hi) return std::nullopt;
  const int level = Oriented(trigger.level, trigger.edge);
  const int armed_below = level - std::max(1, hysteresis);
  auto value = [&](size_t f) { return Oriented(frames.at(f, trigger.channel), trigger.edge); };
  auto crossing = [&](size_t f) { return f >= 1 && value(f - 1) < level && value(f) >= level; };
  // A crossing counts when the signal went below the level by the
  // hysteresis since the crossing before it, which going backwards means: a
  // sample that low comes before (backwards) any earlier crossing. Searching
  // from the newest end costs about one period of the signal, not the block.
  size_t f = hi;
  while (f >= lo) {
    if (crossing(f)) {
      size_t j = f - 1;
      while (true) {
        if (value(j) <= armed_below) {
          // The crossing test puts value(f - 1) below the level and value(f) at or above it, so
          // the divisor is positive. From 90 to 110 with the level at 100 the fraction is 10 / 20
          // = 0.5.
          return TriggerPoint{f, static_cast<double>(level - value(f - 1)) /
                                     (value(f) - value(f - 1))};
        }
        // No sample down to frame 0 was low enough and no earlier crossing turned up, so there is
        // no older candidate left to try.
        if (j == 0) return std::nullopt;  // never armed before it
        if (crossing(j)) break;
        --j;
      }
      f = j;  // the earlier crossing is the next candidate
      continue;
    }
    if (f == 0) break;
    --f;
  }
  return std::nullopt;
}

EdgeDetector::EdgeDetector(const TriggerSettings &trigger, int hysteresis)
    : channel_(trigger.channel),
      level_(Oriented(trigger.level, trigger.edge)),
      armed_below_(Oriented(trigger.level, trigger.edge) - std::max(1, hysteresis)),
      edge_(trigger.edge) {}

// previous_ may keep its old value, since have_previous_ stops it from being compared.
void EdgeDetector::Reset() {
  armed_ = false;
  have_previous_ = false;
}

// Returns at the first armed crossing and leaves the rest of the block unread, so a caller that
// goes on passes the returned frame + 1 as `from`. The crossing can be frame 0, with the frame
// before it in the previous block.
std::optional<TriggerPoint> EdgeDetector::Next(const Frames &frames, size_t from) {
  if (channel_ >= frames.channels) return std::nullopt;
  const size_t n = frames.count();
  for (size_t f = from; f < n; ++f) {
    const int value = Oriented(frames.at(f, channel_), edge_);
    const bool crossed = have_previous_ && previous_ < level_ && value >= level_;
    const int before = previous_;
    previous_ = value;
    have_previous_ = true;
    if (crossed) {
      const bool fire = armed_;
      armed_ = false;  // every crossing needs the swing back before the next
      if (fire) return TriggerPoint{f, static_cast<double>(level_ - before) / (value - before)};
    }
    if (value <= armed_below_) armed_ = true;
  }
  return std::nullopt;
}

Envelope MakeEnvelope(const Frames &frames, unsigned channel, size_t first, size_t span,
                      size_t columns) {
  Envelope e;
  const size_t n = frames.count();
  if (channel >= frames.channels || columns == 0 || first >= n) return e;
  span = std::min(span, n - first);
  const size_t out = std::min(span, columns);
  e.min.resize(out);
  e.max.resize(out);
  for (size_t c = 0; c < out; ++c) {
    // Column c covers frames [c * span / out, (c + 1) * span / out).
    const size_t begin = first + c * span / out;
    // Neighbouring columns share a boundary, so no frame is skipped or used twice: 10 frames in 4
    // columns split at 0, 2, 5, 7 and 10. As out is at most span, each column has at least one
    // frame and begin can be read.
    const size_t end = first + (c + 1) * span / out;
    int16_t lo = frames.at(begin, channel);
    int16_t hi = lo;
    for (size_t f = begin + 1; f < end; ++f) {
      const int16_t v = frames.at(f, channel);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    e.min[c] = lo;
    e.max[c] = hi;
  }
  return e;
}

Measurement Measure(const Frames &frames, unsigned channel, size_t first, size_t span) {
  Measurement m;
  const size_t n = frames.count();
  if (channel >= frames.channels || first >= n) return m;
  span = std::min(span, n - first);
  if (span == 0) return m;
  int lo = std::numeric_limits<int>::max();
  int hi = std::numeric_limits<int>::min();
  int64_t sum = 0;
  double squares = 0;
  for (size_t f = first; f < first + span; ++f) {
    const int v = frames.at(f, channel);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    sum += v;
    squares += static_cast<double>(v) * v;
  }
  const auto count = static_cast<double>(span);
  m.min = lo;
  m.max = hi;
  m.mean = static_cast<double>(sum) / count;
  m.rms = std::sqrt(squares / count);
  return m;
}

std::optional<double> MeasureFrequency(const Frames &frames, unsigned channel, int min_swing) {
  return MeasureFrequency(frames, channel, SwingOf(frames, channel), min_swing);
}

std::optional<double> MeasureFrequency(const Frames &frames, unsigned channel, const Swing &s,
                                       int min_swing) {
  const size_t n = frames.count();
  if (channel >= frames.channels || n < 3) return std::nullopt;
  if (s.max - s.min < min_swing) return std::nullopt;
  // In twice the codes, so the midpoint is a whole number.
  const int mid2 = s.max + s.min;
  // In doubled codes a fifth of the swing is a tenth of it in plain ones. For samples from 0 to
  // 100, mid2 is 100 and low2 is 80, so the signal must fall to 40 before a crossing of 50 counts.
  const int low2 = mid2 - (s.max - s.min) / 5;
  bool armed = false;
  std::optional<double> first;
  double last = 0;
  size_t crossings = 0;
  int before2 = 2 * frames.at(0, channel);
  for (size_t f = 1; f < n; ++f) {
    const int v2 = 2 * frames.at(f, channel);
    // Arming looks at the frame before, so a signal that jumps from low to high in one step still
    // counts.
    if (before2 <= low2) armed = true;
    if (armed && before2 < mid2 && v2 >= mid2) {
      const double at = static_cast<double>(f - 1) +
                        static_cast<double>(mid2 - before2) / static_cast<double>(v2 - before2);
      if (!first) first = at;
      last = at;
      ++crossings;
      armed = false;
    }
    before2 = v2;
  }
  if (crossings < 2 || last <= *first) return std::nullopt;
  // The crossings enclose one period fewer than their number: at 10.5, 20.5 and 30.5 the result is
  // 2 / 20 = 0.1 cycles per frame.
  return static_cast<double>(crossings - 1) / (last - *first);
}

}  // namespace kvqscope
