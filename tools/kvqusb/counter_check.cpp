/*
 * Checks that samples count up by one modulo 65536 and tallies the breaks. Check carries the
 * expected value from buffer to buffer, so buffers must come in stream order; Jump sizes a break,
 * in whole buffers where a gap was announced.
 */
#include "counter_check.h"

namespace kvqtool {

namespace {
constexpr uint32_t kPeriod = 65536;
}

bool CounterCheck::IsCounterRun(const uint16_t *samples, size_t count) const {
  if (count == 0) return true;
  if (from_start_ && samples[0] != 0) return false;
  for (size_t i = 1; i < count; ++i) {
    if (samples[i] != static_cast<uint16_t>(samples[i - 1] + 1)) return false;
  }
  return true;
}

void CounterCheck::Check(const uint16_t *samples, size_t count, Gap gap) {
  for (size_t i = 0; i < count; ++i) {
    const uint16_t value = samples[i];
    if (!synced_) {
      synced_ = true;
    } else if (value != expected_) {
      Jump(value, i == 0, gap);
    } else if (i == 0 && gap == Gap::kLost) {
      // Overwritten buffers that moved the counter by a whole period.
      ++discontinuities_;
      ++unsized_gaps_;
    }
    expected_ = static_cast<uint16_t>(value + 1);
    ++checked_;
  }
}

void CounterCheck::Jump(uint16_t value, bool at_buffer_start, Gap gap) {
  ++discontinuities_;
  const auto jump = static_cast<uint16_t>(value - expected_);
  if (at_buffer_start && gap != Gap::kNone) {
    if (uint64_t buffers = WholeBuffersFor(jump); buffers > 0) {
      (gap == Gap::kLost ? lost_ : skipped_) += buffers * buffer_length_;
      return;
    }
  }
  // The shorter way round is assumed: a jump of 10 is 10 lost, one of 65526 is 10 repeated.
  if (jump < kPeriod / 2) {
    lost_ += jump;
  } else {
    repeated_ += kPeriod - jump;
  }
}

// Tries counts upwards and returns the smallest that fits. With buffers of 40000, a jump of 14464
// gives 2, as 80000 - 65536 = 14464.
uint64_t CounterCheck::WholeBuffersFor(uint16_t jump) const {
  const uint32_t step = buffer_length_ % kPeriod;
  if (step == 0) return 0;
  uint32_t advance = 0;
  for (uint64_t buffers = 1; buffers <= kPeriod; ++buffers) {
    advance = (advance + step) % kPeriod;
    if (advance == jump) return buffers;
    if (advance == 0) break;  // the cycle closed without meeting the jump
  }
  return 0;
}

}  // namespace kvqtool
