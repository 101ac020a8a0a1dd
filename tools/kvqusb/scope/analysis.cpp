#include "analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kvqscope {
namespace {

struct Swing {
  int min = 0;
  int max = 0;
};

Swing SwingOf(const Frames &frames, unsigned channel) {
  Swing s{std::numeric_limits<int>::max(), std::numeric_limits<int>::min()};
  const size_t n = frames.count();
  if (n == 0) return {};
  for (size_t f = 0; f < n; ++f) {
    const int v = frames.at(f, channel);
    s.min = std::min(s.min, v);
    s.max = std::max(s.max, v);
  }
  return s;
}

// Rising crossings of `level` in sign-flipped data become falling ones.
int Oriented(int value, Edge edge) { return edge == Edge::kRising ? value : -value; }

}  // namespace

int TriggerHysteresis(const Frames &frames, unsigned channel) {
  const Swing s = SwingOf(frames, channel);
  return std::max(1, (s.max - s.min) / 50);
}

std::optional<TriggerPoint> FindTrigger(const Frames &frames, const TriggerSpec &spec, size_t span,
                                        int hysteresis) {
  const size_t n = frames.count();
  if (spec.channel >= frames.channels || span == 0 || span > n) return std::nullopt;
  const double position = std::clamp(spec.position, 0.0, 1.0);
  const auto pre = static_cast<size_t>(std::llround(position * static_cast<double>(span)));
  const size_t post = span - pre;
  // Trigger frames t with t - pre >= 0 and t + post <= n, and t >= 1 for the
  // frame before the crossing.
  const size_t lo = std::max<size_t>(pre, 1);
  const size_t hi = std::min(n - post, n - 1);  // inclusive
  if (lo > hi) return std::nullopt;
  const int level = Oriented(spec.level, spec.edge);
  const int armed_below = level - std::max(1, hysteresis);
  // Arm on the frames before the search range too, so the first crossing in
  // it can count.
  bool armed = false;
  std::optional<TriggerPoint> found;
  for (size_t f = 0; f <= hi; ++f) {
    const int v = Oriented(frames.at(f, spec.channel), spec.edge);
    if (v <= armed_below) armed = true;
    if (armed && v >= level && f >= 1) {
      const int before = Oriented(frames.at(f - 1, spec.channel), spec.edge);
      if (before < level) {
        armed = false;
        if (f >= lo) {
          const double fraction = static_cast<double>(level - before) / (v - before);
          found = TriggerPoint{f, fraction};
        }
      }
    }
  }
  return found;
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
  const size_t n = frames.count();
  if (channel >= frames.channels || n < 3) return std::nullopt;
  const Swing s = SwingOf(frames, channel);
  if (s.max - s.min < min_swing) return std::nullopt;
  const double mid = (static_cast<double>(s.max) + s.min) / 2;
  const double low = mid - (s.max - s.min) / 10.0;
  bool armed = false;
  std::optional<double> first;
  double last = 0;
  size_t crossings = 0;
  for (size_t f = 1; f < n; ++f) {
    const double v = frames.at(f, channel);
    const double before = frames.at(f - 1, channel);
    if (before <= low) armed = true;
    if (armed && before < mid && v >= mid) {
      const double at = static_cast<double>(f - 1) + (mid - before) / (v - before);
      if (!first) first = at;
      last = at;
      ++crossings;
      armed = false;
    }
  }
  if (crossings < 2 || last <= *first) return std::nullopt;
  return static_cast<double>(crossings - 1) / (last - *first);
}

}  // namespace kvqscope
