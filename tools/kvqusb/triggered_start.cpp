/*
 * Parses the trigger option and holds back a sample stream until its level is crossed. Each
 * fetched buffer goes through Feed in stream order: while waiting, Keep copies its newest frames
 * into a ring, and at the crossing the ring's tail and the buffer are joined in out_. From then on
 * buffers pass straight through. Discontinuity has to be called before the buffer that follows a
 * loss.
 */
#include "triggered_start.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace kvqtool {
namespace {

std::optional<long long> Integer(std::string_view text) {
  long long value = 0;
  const char *end = text.data() + text.size();
  // from_chars takes a minus sign but no plus, so a leading plus is stepped over; the comparison
  // with end then refuses trailing text such as "12x".
  auto [ptr, ec] = std::from_chars(text.data() + (text.starts_with('+') ? 1 : 0), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<TriggerOption> ParseTriggerOption(std::string_view text, std::string *error) {
  TriggerOption t;
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t colon = text.find(':', at);
    parts.push_back(text.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  if (parts.size() > 3) {
    *error = "--trigger is LEVEL[:rising|falling][:CHANNEL]";
    return std::nullopt;
  }
  const auto level = Integer(parts[0]);
  if (!level || *level < -32768 || *level > 32767) {
    *error = fmt::format("--trigger: the level is a sample code, -32768 to 32767, not '{}'", parts[0]);
    return std::nullopt;
  }
  t.level = static_cast<int>(*level);
  size_t next = 1;
  // The edge may be left out: for "100:2" next stays at 1, and the same field is read as the
  // channel.
  if (next < parts.size() && (parts[next] == "rising" || parts[next] == "falling")) {
    t.edge = parts[next] == "rising" ? kvqscope::Edge::kRising : kvqscope::Edge::kFalling;
    ++next;
  }
  if (next < parts.size()) {
    const auto channel = Integer(parts[next]);
    if (!channel || *channel < 1 || *channel > 4) {
      *error = fmt::format("--trigger: '{}' is no edge (rising, falling) and no channel (1 to 4)",
                           parts[next]);
      return std::nullopt;
    }
    t.channel = static_cast<unsigned>(*channel - 1);
    ++next;
  }
  // A field is left over when the order is wrong, as in "5:2:rising", where 2 was already taken as
  // the channel.
  if (next != parts.size()) {
    *error = "--trigger is LEVEL[:rising|falling][:CHANNEL]";
    return std::nullopt;
  }
  return t;
}

std::string DescribeTrigger(const TriggerOption &t) {
  return fmt::format("{} through {} on ch {}", t.edge == kvqscope::Edge::kRising ? "rising" : "falling",
                     t.level, t.channel + 1);
}

TriggeredStart::TriggeredStart(const TriggerOption &trigger, uint64_t pretrigger_frames,
                               unsigned channels, size_t buffer_samples)
    : channels_(channels),
      pretrigger_frames_(pretrigger_frames),
      settings_{trigger.channel, trigger.edge, trigger.level, 0.0},
      kept_(static_cast<size_t>(pretrigger_frames) * channels) {
  // Room for a full ring plus one buffer, so joining them at the trigger need not reallocate while
  // buffers hold at most buffer_samples.
  out_.reserve(kept_.size() + buffer_samples);
}

void TriggeredStart::Discontinuity() {
  if (triggered_) return;
  kept_frames_ = 0;
  kept_next_ = 0;
  if (detector_) detector_->Reset();
}

void TriggeredStart::Keep(std::span<const int16_t> samples) {
  if (pretrigger_frames_ == 0) return;
  const size_t frames = samples.size() / channels_;
  // Only the newest pretrigger frames of a long block matter.
  const size_t skip = frames > pretrigger_frames_ ? frames - static_cast<size_t>(pretrigger_frames_) : 0;
  for (size_t f = skip; f < frames; ++f) {
    std::copy_n(samples.begin() + static_cast<ptrdiff_t>(f * channels_), channels_,
                kept_.begin() + static_cast<ptrdiff_t>(kept_next_ * channels_));
    kept_next_ = (kept_next_ + 1) % static_cast<size_t>(pretrigger_frames_);
  }
  // Counts up to the ring's size and stays there; until then the slots not yet filled must not
  // reach the file.
  kept_frames_ = std::min<uint64_t>(pretrigger_frames_, kept_frames_ + (frames - skip));
}

std::span<const int16_t> TriggeredStart::Feed(std::span<const int16_t> buffer) {
  const uint64_t first_frame = frames_fed_;
  frames_fed_ += buffer.size() / channels_;
  if (triggered_) return buffer;
  const kvqscope::Frames frames{buffer, channels_};
  if (!detector_) {
    // The hysteresis the scope uses, from the swing of the first buffer.
    detector_.emplace(settings_, kvqscope::TriggerHysteresis(frames, settings_.channel));
  }
  const auto point = detector_->Next(frames);
  if (!point) {
    Keep(buffer);
    return {};
  }
  triggered_ = true;
  frame_in_stream_ = first_frame + point->frame;
  // The kept frames: the newest of the ring, then this buffer's before the trigger.
  const uint64_t in_buffer = std::min<uint64_t>(point->frame, pretrigger_frames_);
  // The ring supplies only what this buffer lacks. With 100 pretrigger frames and the trigger at
  // frame 30, it gives 70; if it holds just 50, the trigger falls at frame 80 of the file.
  const uint64_t from_ring = std::min(kept_frames_, pretrigger_frames_ - in_buffer);
  frame_in_file_ = from_ring + in_buffer;
  out_.clear();
  const size_t ring = static_cast<size_t>(pretrigger_frames_);
  for (uint64_t k = 0; k < from_ring; ++k) {
    // Counts back from the next write slot to the oldest frame wanted; ring is added first so that
    // the unsigned subtraction cannot wrap. With ring 5, kept_next_ 2 and from_ring 3, the slots
    // are 4, 0, 1.
    const size_t slot = (kept_next_ + ring - static_cast<size_t>(from_ring) + static_cast<size_t>(k)) % ring;
    out_.insert(out_.end(), kept_.begin() + static_cast<ptrdiff_t>(slot * channels_),
                kept_.begin() + static_cast<ptrdiff_t>((slot + 1) * channels_));
  }
  const size_t start = static_cast<size_t>(point->frame - in_buffer) * channels_;
  out_.insert(out_.end(), buffer.begin() + static_cast<ptrdiff_t>(start), buffer.end());
  return out_;
}

}  // namespace kvqtool
