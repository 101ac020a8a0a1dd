#include "sim/sample_stream.h"

#include <limits>

namespace kvq::sim {
namespace {

constexpr uint64_t kMicrosPerSecond = 1'000'000;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// a * b / c, rounded down or up. Exact without a wider type (32-bit Windows
// has none) as long as b * c fits 64 bits, which holds for every rate and
// time here (b * c stays below 2^58); a result beyond 64 bits is the largest
// value.
uint64_t MulDiv(uint64_t a, uint64_t b, uint64_t c, bool round_up) {
  uint64_t whole = 0;
  if (__builtin_mul_overflow(a / c, b, &whole)) return kMax;
  uint64_t part = (a % c) * b;
  uint64_t rest = part / c + (round_up && part % c != 0 ? 1 : 0);
  return whole > kMax - rest ? kMax : whole + rest;
}

}  // namespace

void SampleStream::Start(uint64_t now, StreamRate rate, uint32_t frame,
                         const CardSettings &settings) {
  started_ = true;
  stopped_ = false;
  start_ = now;
  delivered_ = 0;
  rate_ = rate;
  table_.Build(settings.signal, settings.tone, settings.amplitude, rate.hz() / frame, frame);
}

void SampleStream::Stop(uint64_t now) {
  if (!flowing()) return;
  stopped_ = true;
  stop_ = now;
}

void SampleStream::Reset() {
  started_ = false;
  stopped_ = false;
  delivered_ = 0;
}

uint64_t SampleStream::WordsBy(uint64_t now) const {
  if (!started_ || rate_.num == 0) return 0;
  uint64_t end = stopped_ && stop_ < now ? stop_ : now;
  if (end <= start_) return 0;
  return MulDiv(end - start_, rate_.num, rate_.den * kMicrosPerSecond, false);
}

uint64_t SampleStream::TimeOfWords(uint64_t count) const {
  if (rate_.num == 0) return kMax;
  uint64_t micros = MulDiv(count, rate_.den * kMicrosPerSecond, rate_.num, true);
  return micros > kMax - start_ ? kMax : start_ + micros;
}

uint64_t SampleStream::WordsSent(uint64_t now) const {
  if (pace_ == Pace::kFree) return delivered_;
  return WordsBy(now);
}

}  // namespace kvq::sim
