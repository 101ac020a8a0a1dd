// --verify: proves a recording of the counter signal whole. Sample n of the
// stream holds n mod 65536 (as an unsigned 16-bit value), so every jump in
// the values is a place where samples were lost or repeated.
//
// A jump of whole buffers (the driver's ring was overrun, or --last skipped
// buffers on purpose) is sized exactly from the buffer length; the counter
// alone could only tell it modulo 65536.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvqtool {

class CounterCheck {
 public:
  enum class Gap {
    kNone,     // this buffer follows the previous one directly
    kLost,     // the driver reported buffers overwritten before this one
    kSkipped,  // --last: buffers before this one may have been passed over
  };

  // `from_start`: the first sample must be 0 (the stream's first); else the
  // check begins at whatever the first sample holds.
  CounterCheck(uint32_t buffer_length, bool from_start)
      : buffer_length_(buffer_length), from_start_(from_start), synced_(from_start) {}

  // Whether the first `count` samples of a first buffer are a counter run
  // (each one more than the one before, and 0 first when checking from the
  // start). When the first buffer is none, the signal is not the counter
  // and nothing can be verified.
  bool IsCounterRun(const uint16_t *samples, size_t count) const;

  // The first `count` samples of one buffer.
  void Check(const uint16_t *samples, size_t count, Gap gap);

  uint64_t checked() const { return checked_; }
  uint64_t lost() const { return lost_; }
  uint64_t repeated() const { return repeated_; }
  uint64_t skipped() const { return skipped_; }
  uint64_t discontinuities() const { return discontinuities_; }
  uint64_t unsized_gaps() const { return unsized_gaps_; }  // whole multiples of 65536 samples

 private:
  void Jump(uint16_t value, bool at_buffer_start, Gap gap);
  // The whole buffers that advance the counter by `jump` (mod 65536); 0 when
  // no number of buffers does.
  uint64_t WholeBuffersFor(uint16_t jump) const;

  uint32_t buffer_length_;
  bool from_start_;
  bool synced_;
  uint16_t expected_ = 0;
  uint64_t checked_ = 0;
  uint64_t lost_ = 0;
  uint64_t repeated_ = 0;
  uint64_t skipped_ = 0;
  uint64_t discontinuities_ = 0;
  uint64_t unsized_gaps_ = 0;
};

}  // namespace kvqtool
