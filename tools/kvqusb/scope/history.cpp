/*
 * Keeps the newest frames in a ring shared between threads under one mutex. frames_written_ is
 * both the stream's frame count and, modulo the capacity, the next slot to write. Append joins
 * split frames and passes whole ones to AppendFrames, which expects the lock to be held already;
 * CopyNewest unrolls the ring into a flat buffer.
 */
#include "history.h"

#include <algorithm>
#include <cstring>

namespace kvqscope {

// Both sizes are at least 1, so the divisions and remainders below never have a zero divisor.
History::History(size_t capacity_frames, unsigned channels)
    : channels_(std::max(1u, channels)),
      capacity_frames_(std::max<size_t>(1, capacity_frames)),
      ring_(capacity_frames_ * channels_) {
  partial_.reserve(channels_);
}

void History::Append(const int16_t *samples, size_t count) {
  std::lock_guard lock(mutex_);
  if (!partial_.empty()) {
    size_t take = std::min(count, channels_ - partial_.size());
    partial_.insert(partial_.end(), samples, samples + take);
    samples += take;
    count -= take;
    // Still not a whole frame. Going on would reach the assign below, which would discard the
    // piece.
    if (partial_.size() < channels_) return;
    AppendFrames(partial_.data(), 1);
    partial_.clear();
  }
  const size_t frames = count / channels_;
  AppendFrames(samples, frames);
  partial_.assign(samples + frames * channels_, samples + count);
}

void History::AppendFrames(const int16_t *samples, size_t frames) {
  // Only the newest capacity's worth can be kept.
  if (frames > capacity_frames_) {
    samples += (frames - capacity_frames_) * channels_;
    // Skipped frames still count, which keeps stream indexes true.
    frames_written_ += frames - capacity_frames_;
    frames = capacity_frames_;
  }
  while (frames > 0) {
    const size_t at = frames_written_ % capacity_frames_;
    // A run stops at the ring's end: with capacity 8 and 6 frames written, 5 more go in as 2 at
    // slot 6 and 3 at slot 0.
    const size_t run = std::min(frames, capacity_frames_ - at);
    std::memcpy(&ring_[at * channels_], samples, run * channels_ * sizeof(int16_t));
    samples += run * channels_;
    frames -= run;
    frames_written_ += run;
  }
}

uint64_t History::CopyNewest(size_t frames, std::vector<int16_t> *out) const {
  std::lock_guard lock(mutex_);
  const uint64_t held = std::min<uint64_t>(frames_written_, capacity_frames_);
  const size_t count = static_cast<size_t>(std::min<uint64_t>(frames, held));
  // With 10 written and capacity 8, a request for 20 copies 8 frames starting at index 2.
  const uint64_t first = frames_written_ - count;
  out->resize(count * channels_);
  size_t done = 0;
  while (done < count) {
    const size_t at = static_cast<size_t>((first + done) % capacity_frames_);
    const size_t run = std::min(count - done, capacity_frames_ - at);
    std::memcpy(out->data() + done * channels_, &ring_[at * channels_],
                run * channels_ * sizeof(int16_t));
    done += run;
  }
  return first;
}

uint64_t History::frames_written() const {
  std::lock_guard lock(mutex_);
  return frames_written_;
}

}  // namespace kvqscope
