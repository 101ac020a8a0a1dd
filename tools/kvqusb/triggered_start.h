// record --trigger: a recording that starts at a level crossing. Until the
// trigger, the newest --pretrigger frames are kept; at the trigger they and
// the rest of the stream go to the file, so the file starts at its first kept
// frame and the trigger falls --pretrigger frames into it (fewer when the
// stream had not yet delivered that many, or lost samples since).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scope/analysis.h"

namespace kvqtool {

// LEVEL[:rising|falling][:CHANNEL]: a level in sample codes, the edge
// (rising when not given), the channel counted from 1 (1 when not given).
struct TriggerOption {
  int level = 0;
  kvqscope::Edge edge = kvqscope::Edge::kRising;
  unsigned channel = 0;  // counted from 0
};
// nullopt with *error saying what is wrong.
std::optional<TriggerOption> ParseTriggerOption(std::string_view text, std::string *error);
std::string DescribeTrigger(const TriggerOption &trigger);  // "rising through 0 on ch 1"

class TriggeredStart {
 public:
  TriggeredStart(const TriggerOption &trigger, uint64_t pretrigger_frames, unsigned channels,
                 size_t buffer_samples);

  // The samples of a fetched buffer that go to the file: none while the
  // trigger waits; at the trigger the kept frames and the rest of this
  // buffer; afterwards the whole buffer. The span stays valid until the
  // next call.
  std::span<const int16_t> Feed(std::span<const int16_t> buffer);
  // Samples were lost before the buffer fed next: the frames kept so far no
  // longer join it, and the crossing must be seen again.
  void Discontinuity();

  bool triggered() const { return triggered_; }
  // The trigger frame, counted from the file's first frame.
  uint64_t frame_in_file() const { return frame_in_file_; }
  // The trigger frame, counted from the first frame fed.
  uint64_t frame_in_stream() const { return frame_in_stream_; }

 private:
  void Keep(std::span<const int16_t> samples);

  const unsigned channels_;
  const uint64_t pretrigger_frames_;
  std::optional<kvqscope::EdgeDetector> detector_;  // made from the first buffer's swing
  kvqscope::TriggerSettings settings_;
  std::vector<int16_t> kept_;  // a ring of the newest pretrigger frames
  size_t kept_next_ = 0;       // where the next frame goes in the ring
  uint64_t kept_frames_ = 0;   // frames in the ring (at most pretrigger_frames_)
  std::vector<int16_t> out_;   // the kept frames and the buffer, at the trigger
  uint64_t frames_fed_ = 0;
  bool triggered_ = false;
  uint64_t frame_in_file_ = 0;
  uint64_t frame_in_stream_ = 0;
};

}  // namespace kvqtool
