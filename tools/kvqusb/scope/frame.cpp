/*
 * Builds the JSON text for one view from the newest frames of the history. Build asks Acquire for
 * enough frames for both the trace and the spectrum, places the window by trigger or by age, then
 * writes trace, measurements and spectrum from that same set of frames. A trace or spectrum that
 * cannot be made is sent as null. Build changes state as it goes: the sequence number, the sample
 * buffers and the copy kept for a pause.
 */
#include "frame.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace kvqscope {
namespace {

using nlohmann::json;

double Tenth(double v) { return std::round(v * 10) / 10; }

json CountsJson(const CaptureCounts &c) {
  json counts = {{"buffers", c.buffers},         {"samples", c.samples},
                 {"overwritten", c.overwritten}, {"not_ready", c.not_ready},
                 {"lost", c.lost_samples},       {"elapsed", std::round(c.elapsed * 100) / 100},
                 {"ended", c.ended},             {"failure", c.failure}};
  // Without an available recording the "record" key is left out, not sent as null.
  if (c.record.available) {
    counts["record"] = {{"on", c.record.on},     {"bytes", c.record.bytes},
                        {"lost", c.record.lost}, {"done", c.record.done},
                        {"error", c.record.error}};
  }
  return counts;
}

}  // namespace

// The history is held by reference and must outlive the builder.
FrameBuilder::FrameBuilder(const History &history, StreamInfo stream, Counts counts)
    : history_(history), stream_(stream), counts_(std::move(counts)) {}

size_t FrameBuilder::SpanFrames(const View &view) const {
  const double frames = std::round(view.span_seconds * stream_.channel_rate);
  // Clamped while still a double, so a huge span cannot overflow the cast. For example, 0.01 s at
  // 48000 frames per second is 480 frames.
  return static_cast<size_t>(std::clamp(frames, 2.0, static_cast<double>(kMaxSpanFrames)));
}

uint64_t FrameBuilder::Acquire(const View &view, size_t frames, Frames *out) {
  const unsigned channels = history_.channels();
  if (view.running) {
    // Dropping the kept copy while running makes the next pause take a fresh one.
    frozen_valid_ = false;
    const uint64_t first = history_.CopyNewest(frames, &scratch_);
    *out = Frames{scratch_, channels};
    return first;
  }
  // The first call after a pause copies the full kFrozenFrames, whatever was asked for, so the
  // span or FFT size can change during the pause and still be cut from the same samples.
  if (!frozen_valid_) {
    frozen_first_ = history_.CopyNewest(kFrozenFrames, &frozen_);
    frozen_valid_ = true;
  }
  // The tail of the kept copy is used: with 1000 frames held and 300 wanted, it starts at frame
  // 700 and the returned index is frozen_first_ + 700.
  const size_t held = frozen_.size() / channels;
  const size_t take = std::min(frames, held);
  *out = Frames{std::span<const int16_t>(frozen_).subspan((held - take) * channels), channels};
  return frozen_first_ + (held - take);
}

std::string FrameBuilder::Build(const View &view) {
  const unsigned channels = history_.channels();
  size_t span = SpanFrames(view);
  // Twice the span leaves a triggered window room to lie before the newest frames.
  const size_t wanted = std::max(2 * span, view.fft_size);
  Frames frames;
  const uint64_t first = Acquire(view, wanted, &frames);
  const size_t n = frames.count();

  json frame = {{"type", "frame"},
                {"seq", ++sequence_},
                {"running", view.running},
                {"counts", CountsJson(counts_())}};

  std::vector<Swing> swings(channels);
  for (unsigned c = 0; c < channels; ++c) swings[c] = SwingOf(frames, c);

  // The window: at the latest trigger, or (auto) the newest frames.
  std::optional<size_t> window_first;
  std::optional<TriggerPoint> trigger;
  if (n >= span && n >= 2) {
    // An out-of-range trigger channel gets a hysteresis of 1 instead of an index past the end of
    // swings.
    const int hysteresis =
        view.trigger.channel < channels ? TriggerHysteresis(swings[view.trigger.channel]) : 1;
    trigger = FindTrigger(frames, view.trigger, span, hysteresis);
    if (trigger) {
      // With a span of 1000 and a position of 0.25, a trigger at frame 1300 puts the window's
      // start at 1050. The trigger must lie at least `pre` frames in, or the unsigned subtraction
      // wraps.
      const auto pre = static_cast<size_t>(std::llround(view.trigger.position * static_cast<double>(span)));
      window_first = trigger->frame - pre;
    } else if (view.mode == TriggerMode::kAuto) {
      window_first = n - span;
    }
  } else if (n >= 2 && view.mode == TriggerMode::kAuto) {
    span = n;  // the stream has not yet filled the window
    window_first = 0;
  }
  frame["triggered"] = trigger.has_value();

  if (window_first) {
    // Window positions count from the first acquired frame; adding `first` turns them into stream
    // indexes, which stay comparable between frames.
    json trace = {{"first", first + *window_first},
                  {"span", span},
                  {"time", static_cast<double>(first + *window_first) / stream_.channel_rate},
                  {"points", span <= view.columns}};
    if (trigger) {
      trace["trigger"] = {{"frame", trigger->frame - *window_first},
                          {"fraction", trigger->fraction}};
    }
    json list = json::array();
    json measurements = json::array();
    for (unsigned c = 0; c < channels; ++c) {
      Envelope e = MakeEnvelope(frames, c, *window_first, span, view.columns);
      // This must be the same test as for "points" above, which tells the reader whether to expect
      // "values" or a "min" and "max" pair.
      if (span <= view.columns) {
        list.push_back({{"values", e.min}});
      } else {
        list.push_back({{"min", e.min}, {"max", e.max}});
      }
      const Measurement m = Measure(frames, c, *window_first, span);
      json entry = {{"min", m.min}, {"max", m.max}, {"mean", Tenth(m.mean)}, {"rms", Tenth(m.rms)}};
      // Uses all the acquired frames, not just the window, so a slow signal has more cycles to
      // measure. The result is in cycles per frame: 0.01 at 48000 frames per second is 480 Hz.
      auto cycles = MeasureFrequency(frames, c, swings[c]);
      entry["frequency"] = cycles ? json(*cycles * stream_.channel_rate) : json(nullptr);
      measurements.push_back(std::move(entry));
    }
    trace["channels"] = std::move(list);
    frame["trace"] = std::move(trace);
    frame["measurements"] = std::move(measurements);
  } else {
    frame["trace"] = nullptr;
  }

  // Independent of the trigger: the spectrum covers the newest frames even when there is no trace.
  if (view.fft_size <= n) {
    json spectra = json::array();
    for (unsigned c = 0; c < channels; ++c) {
      Spectrum s = spectrum_.Analyze(frames, c, view.fft_size, view.window);
      std::vector<float> reduced = ReduceBins(s.db, view.columns);
      json db = json::array();
      for (float v : reduced) db.push_back(Tenth(v));
      // The peak comes from the full spectrum, so "peak_bin" counts unreduced bins of "bin_hz"
      // each, not entries of "db".
      spectra.push_back({{"db", std::move(db)},
                         {"peak_hz", s.peak_frequency * stream_.channel_rate},
                         {"peak_bin", s.peak_bin},
                         {"peak_db", Tenth(s.peak_db)}});
    }
    frame["spectrum"] = {{"size", view.fft_size},
                         {"bins", view.fft_size / 2 + 1},
                         {"bin_hz", stream_.channel_rate / static_cast<double>(view.fft_size)},
                         {"channels", std::move(spectra)}};
  } else {
    frame["spectrum"] = nullptr;
  }
  return frame.dump();
}

}  // namespace kvqscope
