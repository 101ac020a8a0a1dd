// The newest samples of the stream, kept for the page: the acquisition
// thread appends every buffer it fetches, the server copies out the frames
// it draws. The lock is held only for a copy, so a slow page never keeps the
// acquisition waiting for longer than a memcpy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kvqscope {

class History {
 public:
  // Holds at least `capacity_frames` frames of `channels` interleaved
  // samples each.
  History(size_t capacity_frames, unsigned channels);

  unsigned channels() const { return channels_; }
  size_t capacity_frames() const { return capacity_frames_; }

  // Appends whole frames (count is in samples; a trailing part of a frame
  // is kept and completed by the next append).
  void Append(const int16_t *samples, size_t count);

  // Copies the newest min(frames, held) frames into *out (resized to fit);
  // returns the stream index of the first frame copied.
  uint64_t CopyNewest(size_t frames, std::vector<int16_t> *out) const;

  // Frames appended since the start.
  uint64_t frames_written() const;

 private:
  void AppendFrames(const int16_t *samples, size_t frames);

  const unsigned channels_;
  const size_t capacity_frames_;
  mutable std::mutex mutex_;
  std::vector<int16_t> ring_;        // capacity_frames_ * channels_ samples
  uint64_t frames_written_ = 0;
  std::vector<int16_t> partial_;     // the start of a frame split by a buffer
};

}  // namespace kvqscope
