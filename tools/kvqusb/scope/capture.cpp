#include "capture.h"

#include <cmath>

namespace kvqscope {
namespace {

constexpr int kOk = 0;
constexpr int kOverwritten = 12;
constexpr int kNotReady = 17;

}  // namespace

Capture::Capture(SampleSource &source, History &history, uint32_t buffer_length,
                 double stream_rate, Clock clock)
    : source_(source),
      history_(history),
      buffer_length_(buffer_length),
      buffer_seconds_(stream_rate > 0 ? buffer_length / stream_rate : 0),
      clock_(std::move(clock)) {}

void Capture::Run(const std::atomic<bool> &stop, int16_t *buffer) {
  const double start = clock_();
  double last_delivery = start;
  const double stall = kStallSeconds + 2 * buffer_seconds_;
  while (!stop.load(std::memory_order_relaxed)) {
    const double began = clock_();
    const int result = source_.Read(buffer);
    const double now = clock_();
    local_.elapsed = now - start;
    if (result == kOk) {
      history_.Append(buffer, buffer_length_);
      ++local_.buffers;
      local_.samples += buffer_length_;
      Delivered(began, now);
      last_delivery = now;
    } else if (result == kOverwritten) {
      ++local_.overwritten;
      gap_pending_ = true;
    } else if (result == kNotReady) {
      ++local_.not_ready;
      if (now - last_delivery > stall) {
        local_.failure = result;
        break;
      }
    } else {
      local_.failure = result;
      break;
    }
    Publish();
  }
  local_.ended = true;
  Publish();
}

void Capture::Delivered(double read_began, double now) {
  // A read that waited for its buffer got the newest one: the fetched and
  // the lost buffers together are all the card has produced.
  const bool waited = now - read_began >= 0.25 * buffer_seconds_;
  if (!waited) return;
  const uint64_t fetched_and_lost = local_.buffers + local_.lost_samples / buffer_length_;
  if (gap_pending_ && anchored_) {
    const double produced = std::round((now - anchor_time_) / buffer_seconds_);
    const uint64_t expected = anchor_buffers_ + static_cast<uint64_t>(std::max(0.0, produced));
    if (expected > fetched_and_lost) {
      local_.lost_samples += (expected - fetched_and_lost) * buffer_length_;
    }
    gap_pending_ = false;
  }
  anchored_ = true;
  anchor_time_ = now;
  anchor_buffers_ = local_.buffers + local_.lost_samples / buffer_length_;
}

void Capture::Publish() {
  std::lock_guard lock(mutex_);
  shared_ = local_;
}

CaptureCounts Capture::counts() const {
  std::lock_guard lock(mutex_);
  return shared_;
}

}  // namespace kvqscope
