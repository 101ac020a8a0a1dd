// The driver's ring of sample buffers on PIPE02.
//
// Buffer k holds words k*BufferSamples to (k+1)*BufferSamples-1 of the
// stream and is complete when its last word has arrived. The ring holds the
// newest `ring` complete buffers; since their content is a function of the
// word numbers, the ring keeps only numbers, never samples.
//
// - IOCTL_READ_BUFFER hands out the oldest unread buffer. When buffers were
//   overwritten before they were read, it fails once with 12 and reading
//   resumes at the oldest buffer still held.
// - IOCTL_READ_LAST_BUFFER hands out the newest complete buffer not yet
//   handed out; older unread ones are skipped. Skipping is the client's
//   choice and loses nothing; only buffers the ring had already overwritten
//   count as lost, whichever read finds them. It never fails with 12.
// - Both fail with 7 outside a stream, and with 17 when no buffer completes
//   within the driver's wait of 1 s. In realtime pace the read sleeps (on the
//   shared clock) until its buffer is due; free-running, every read gets the
//   next buffer at once.
#pragma once

#include <cstdint>

#include "protocol/driver_interface.h"
#include "platform/clock.h"
#include "sim/sample_stream.h"

namespace kvq::sim {

inline constexpr uint64_t kDriverWaitMicros = 1'000'000;
inline constexpr uint32_t kMaxBufferBytes = 64u << 20;

class StreamRing {
 public:
  explicit StreamRing(uint32_t ring) : ring_(ring) {}

  // IOCTL_STREAM_BEGIN: takes the sizes, clears the counters. 0 or
  // ERROR_INVALID_PARAMETER for sizes that make no sense.
  uint32_t Begin(const StreamBlock &in, StreamBlock *out);
  // IOCTL_STREAM_END: the counters into *block; the stream is over.
  void End(const SampleStream &stream, uint64_t now, StreamBlock *block);
  // The pipe was closed or the card lost power.
  void Abort() { begun_ = false; }

  // One buffer read. Writes at most `limit` bytes (a test's short reply).
  uint32_t Read(bool newest, SampleStream &stream, Clock &clock, uint8_t *out, uint32_t out_size,
                uint32_t limit, uint32_t *returned);

  bool begun() const { return begun_; }
  uint32_t buffer_bytes() const { return buffer_bytes_; }

 private:
  uint64_t Complete(const SampleStream &stream, uint64_t now) const;
  // Moves past buffers the ring has overwritten; true when there were any.
  bool SkipOverwritten(uint64_t complete);
  uint32_t Deliver(uint64_t index, SampleStream &stream, uint8_t *out, uint32_t limit,
                   uint32_t *returned);

  uint32_t ring_;
  bool begun_ = false;
  uint32_t buffer_samples_ = 0;
  uint32_t buffer_bytes_ = 0;
  uint64_t next_ = 0;          // the oldest buffer not handed out
  uint64_t lost_samples_ = 0;  // overwritten before anyone read them
};

}  // namespace kvq::sim
