// What the page draws and reads out, computed from a block of interleaved
// frames: the trigger point, the min/max envelope per pixel column and the
// measurements of each channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kvqscope {

// Interleaved samples: frame f, channel c is data[f * channels + c].
struct Frames {
  std::span<const int16_t> data;
  unsigned channels = 1;

  size_t count() const { return channels == 0 ? 0 : data.size() / channels; }
  int16_t at(size_t frame, unsigned channel) const { return data[frame * channels + channel]; }
};

enum class Edge { kRising, kFalling };

struct TriggerSettings {
  unsigned channel = 0;
  Edge edge = Edge::kRising;
  int level = 0;         // sample code
  double position = 0.5;  // where in the window the trigger point sits, 0 to 1
};

struct TriggerPoint {
  size_t frame;     // first frame at or past the level
  double fraction;  // where between frame - 1 and frame the level was crossed, 0 to 1
};

// The latest crossing of the level on the trigger channel for which a window
// of `span` frames with the trigger at `position` fits inside `frames`. A
// crossing counts only after the signal has been beyond the level by the
// hysteresis the other way, so noise on a slow edge does not retrigger.
std::optional<TriggerPoint> FindTrigger(const Frames &frames, const TriggerSettings &trigger, size_t span,
                                        int hysteresis);

// The first crossings in a stream of frames, block by block, by the same rule
// as FindTrigger (the level crossed after the signal was beyond it the other
// way by the hysteresis), searched forwards: what a recording that starts at
// its trigger needs. It carries the last frame and the arming across blocks.
class EdgeDetector {
 public:
  EdgeDetector(const TriggerSettings &trigger, int hysteresis);
  // The first crossing in `frames` at or after frame `from`; the frames
  // before `from` have been seen by an earlier call. After a crossing the
  // detector must be armed again before it finds the next.
  std::optional<TriggerPoint> Next(const Frames &frames, size_t from = 0);
  // Forgets the frames seen: the next block starts a new stream.
  void Reset();

 private:
  unsigned channel_;
  int level_;
  int armed_below_;
  Edge edge_;
  bool armed_ = false;
  bool have_previous_ = false;
  int previous_ = 0;
};

// The least and greatest sample of a channel (0 and 0 for no frames).
struct Swing {
  int min = 0;
  int max = 0;
};
Swing SwingOf(const Frames &frames, unsigned channel);

// A hysteresis for the trigger: a fiftieth of the channel's swing in the
// frames, at least 1.
int TriggerHysteresis(const Swing &swing);
int TriggerHysteresis(const Frames &frames, unsigned channel);

// One channel of the window [first, first + span), reduced to `columns`:
// each column holds the least and greatest sample of its frames. With no
// more frames than columns, each frame is a column of its own (min == max).
struct Envelope {
  std::vector<int16_t> min;
  std::vector<int16_t> max;
};
Envelope MakeEnvelope(const Frames &frames, unsigned channel, size_t first, size_t span,
                      size_t columns);

struct Measurement {
  int min = 0;
  int max = 0;
  double mean = 0;
  double rms = 0;  // of the samples themselves, DC included
};
Measurement Measure(const Frames &frames, unsigned channel, size_t first, size_t span);

// The frequency of a periodic signal, in cycles per frame: from the first to
// the last rising crossing of the channel's midpoint (with a hysteresis of a
// tenth of its swing), interpolated between frames. nullopt when the channel
// swings less than `min_swing` codes or crosses fewer than twice.
std::optional<double> MeasureFrequency(const Frames &frames, unsigned channel, int min_swing = 8);
// The same with the channel's swing already known.
std::optional<double> MeasureFrequency(const Frames &frames, unsigned channel, const Swing &swing,
                                       int min_swing = 8);

}  // namespace kvqscope
