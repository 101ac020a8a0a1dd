/*
 * Numbers a sample stream's buffers from its word count and fills one only when a read delivers
 * it. A successful Begin has to come first: it resets the position and makes buffer_samples_
 * nonzero, which Complete divides by. Realtime reads and End then pass Complete's count to
 * SkipOverwritten, which moves next_ and books the loss, while free-running reads just step next_
 * forward.
 */
#include "sim/stream_ring.h"

#include <algorithm>

#include "platform/platform.h"

namespace kvq::sim {

uint32_t StreamRing::Begin(const StreamBlock &in, StreamBlock *out) {
  // The product is taken in 64 bits: in 32, 0x80000001 samples would wrap to 2 bytes and pass.
  if (in.BufferSamples == 0 || in.PacketSamples == 0 || in.BufferBytes == 0 ||
      in.BufferBytes != 2 * uint64_t{in.BufferSamples} || in.BufferBytes > kMaxBufferBytes) {
    return kErrorInvalidParameter;
  }
  begun_ = true;
  buffer_samples_ = in.BufferSamples;
  buffer_bytes_ = in.BufferBytes;
  next_ = 0;
  lost_samples_ = 0;
  *out = in;
  out->StreamCount1 = 0;
  out->StreamCount2 = 0;
  return 0;
}

void StreamRing::End(const SampleStream &stream, uint64_t now, StreamBlock *block) {
  uint64_t received = 0;
  if (begun_) {
    if (stream.pace() == Pace::kRealtime) SkipOverwritten(Complete(stream, now));
    received = stream.WordsSent(now);
  }
  block->StreamCount1 = static_cast<uint32_t>(received);
  block->StreamCount2 = begun_ ? static_cast<uint32_t>(lost_samples_) : 0;
  begun_ = false;
}

uint64_t StreamRing::Complete(const SampleStream &stream, uint64_t now) const {
  return stream.WordsBy(now) / buffer_samples_;
}

bool StreamRing::SkipOverwritten(uint64_t complete) {
  // With a ring of 4 and 10 complete, buffers 6 to 9 are held; if next_ is 3, three buffers are
  // lost.
  uint64_t oldest_held = complete > ring_ ? complete - ring_ : 0;
  if (next_ >= oldest_held) return false;
  lost_samples_ += (oldest_held - next_) * buffer_samples_;
  next_ = oldest_held;
  return true;
}

uint32_t StreamRing::Deliver(uint64_t index, SampleStream &stream, uint8_t *out, uint32_t limit,
                             uint32_t *returned) {
  uint32_t bytes = std::min(limit, buffer_bytes_);
  stream.signal().Fill(index * buffer_samples_, out, bytes);
  next_ = index + 1;
  *returned = bytes;
  return 0;
}

uint32_t StreamRing::Read(bool newest, SampleStream &stream, Clock &clock, uint8_t *out,
                          uint32_t out_size, uint32_t limit, uint32_t *returned) {
  if (!begun_) return kErrorNotStarted;
  if (out == nullptr || out_size < buffer_bytes_) return kErrorInsufficientBuffer;
  if (stream.pace() == Pace::kFree) {
    if (!stream.flowing()) {
      clock.SleepMicros(kDriverWaitMicros);
      return kErrorNotReady;
    }
    stream.CountDelivered(buffer_samples_);
    return Deliver(next_, stream, out, limit, returned);
  }
  uint64_t deadline = clock.NowMicros() + kDriverWaitMicros;
  while (true) {
    uint64_t now = clock.NowMicros();
    uint64_t complete = Complete(stream, now);
    // The skip runs first so that a newest read books losses too; next_ has already moved, so the
    // error is not repeated for the same buffers.
    if (SkipOverwritten(complete) && !newest) return kErrorOverwritten;
    if (next_ < complete) return Deliver(newest ? complete - 1 : next_, stream, out, limit, returned);
    uint64_t due = stream.flowing() ? stream.TimeOfWords((next_ + 1) * buffer_samples_) : deadline;
    if (due > deadline) due = deadline;
    // Tested after the delivery attempt, so a buffer due exactly at the deadline is still handed
    // out.
    if (now >= deadline) return kErrorNotReady;
    if (due <= now) due = now + 1;  // never sleep for nothing
    clock.SleepMicros(due - now);
  }
}

}  // namespace kvq::sim
