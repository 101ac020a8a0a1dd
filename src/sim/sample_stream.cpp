#include "sim/sample_stream.h"

#include <limits>

namespace kvq::sim {
namespace {

__extension__ typedef unsigned __int128 Wide;

constexpr uint64_t kMicrosPerSecond = 1'000'000;

uint64_t Clamp(Wide value) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return value > kMax ? kMax : static_cast<uint64_t>(value);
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
  Wide elapsed = end - start_;
  return Clamp(elapsed * rate_.num / (Wide{rate_.den} * kMicrosPerSecond));
}

uint64_t SampleStream::TimeOfWords(uint64_t count) const {
  if (rate_.num == 0) return std::numeric_limits<uint64_t>::max();
  Wide scaled = Wide{count} * rate_.den * kMicrosPerSecond;
  Wide micros = (scaled + rate_.num - 1) / rate_.num;
  return Clamp(Wide{start_} + micros);
}

uint64_t SampleStream::WordsSent(uint64_t now) const {
  if (pace_ == Pace::kFree) return delivered_;
  return WordsBy(now);
}

}  // namespace kvq::sim
