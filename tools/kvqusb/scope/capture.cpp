/*
 * Runs the acquisition loop on one thread and hands its counts to others. Each filled buffer goes
 * to the history first and then to the sink, if one is set. loop_, failure_ and ended_ belong to
 * the thread inside Run; readers see only shared_, which Publish replaces under the mutex and
 * counts() copies.
 */
#include "capture.h"

namespace kvqscope {

Capture::Capture(SampleSource &source, History &history, uint32_t buffer_length,
                 double stream_rate, Clock clock)
    : source_(source),
      history_(history),
      buffer_length_(buffer_length),
      loop_(buffer_length, stream_rate, std::move(clock)) {}

// `buffer` must hold at least buffer_length_ samples, as the filled hook passes on that many.
void Capture::Run(const std::atomic<bool> &stop, int16_t *buffer) {
  struct Hooks : kvqusb::FetchLoop::Hooks {
    Capture &capture;
    const std::atomic<bool> &stop;
    int16_t *buffer;
    bool keep_going() { return !stop.load(std::memory_order_relaxed); }
    bool filled() {
      capture.history_.Append(buffer, capture.buffer_length_);
      if (capture.sink_ != nullptr) capture.sink_->Buffer(buffer, capture.buffer_length_);
      return true;
    }
    void overwritten() {
      if (capture.sink_ != nullptr) capture.sink_->Overrun();
    }
    void answered() { capture.Publish(); }
  } hooks{{}, *this, stop, buffer};
  loop_.begin();
  const std::error_code failure = loop_.run(
      [this, buffer](std::error_code &ec) {
        const int result = source_.Read(buffer);
        const kvqusb::Fetch outcome = kvqusb::FetchLoop::outcome_of(result);
        if (outcome == kvqusb::Fetch::failed) ec = kvqusb::to_error_code(result);
        return outcome;
      },
      hooks);
  failure_ = failure.value();
  // Set before the last Publish, so a reader that sees `ended` also sees the failure that goes
  // with it.
  ended_ = true;
  Publish();
}

void Capture::Publish() {
  const kvqusb::FetchCounts &seen = loop_.counts();
  CaptureCounts counts;
  counts.buffers = seen.buffers;
  counts.samples = seen.samples;
  counts.overwritten = seen.overwritten;
  counts.not_ready = seen.not_ready;
  counts.lost_samples = seen.lost_samples;
  counts.elapsed = seen.elapsed;
  counts.ended = ended_;
  counts.failure = failure_;
  // The snapshot is complete by now, so the lock covers a single copy.
  std::lock_guard lock(mutex_);
  shared_ = counts;
}

CaptureCounts Capture::counts() const {
  std::lock_guard lock(mutex_);
  return shared_;
}

}  // namespace kvqscope
