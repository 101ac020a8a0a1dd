#include "sim/signal_table.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace kvq::sim {
namespace {

constexpr size_t kCounterWords = 65536;      // the counter pattern's period
constexpr size_t kNoiseWords = 65536;        // a fixed noise record, repeated
constexpr size_t kMinTableWords = 32768;     // keeps each copy long
constexpr size_t kMaxTableWords = 1u << 21;  // 4 MiB

void PutWord(std::vector<uint8_t> *table, size_t index, int16_t value) {
  auto bits = static_cast<uint16_t>(value);
  (*table)[2 * index] = static_cast<uint8_t>(bits & 0xFF);
  (*table)[2 * index + 1] = static_cast<uint8_t>(bits >> 8);
}

int16_t Scale(double amplitude, double unit) {
  return static_cast<int16_t>(std::lround(amplitude * 32767.0 * unit));
}

}  // namespace

double Waveform(Signal signal, double phase) {
  switch (signal) {
    case Signal::kSine: return std::sin(2 * std::numbers::pi * phase);
    case Signal::kSquare: return phase < 0.5 ? 1.0 : -1.0;
    case Signal::kTriangle:
      if (phase < 0.25) return 4 * phase;
      if (phase < 0.75) return 2 - 4 * phase;
      return 4 * phase - 4;
    case Signal::kSawtooth: return phase < 0.5 ? 2 * phase : 2 * phase - 2;
    case Signal::kNoise:
    case Signal::kCounter: break;
  }
  return 0;
}

void SignalTable::Build(Signal signal, double tone, double amplitude, double frame_rate,
                        uint32_t frame) {
  signal_ = signal;
  amplitude_ = amplitude;
  frame_ = std::max<uint32_t>(frame, 1);
  table_.clear();
  if (signal == Signal::kCounter) {
    table_.resize(2 * kCounterWords);
    for (size_t n = 0; n < kCounterWords; ++n) {
      PutWord(&table_, n, static_cast<int16_t>(static_cast<uint16_t>(n)));
    }
    return;
  }
  if (signal == Signal::kNoise) {
    table_.resize(2 * kNoiseWords);
    uint32_t state = 0x2545F491u;  // fixed, so every run sees the same record
    for (size_t n = 0; n < kNoiseWords; ++n) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      PutWord(&table_, n, Scale(amplitude, static_cast<double>(state) / 2147483647.5 - 1.0));
    }
    return;
  }
  period_frames_ = frame_rate / tone;
  // Whole periods in the table: k periods rounded to a whole number of frames.
  double min_frames = static_cast<double>(kMinTableWords / frame_);
  double periods = std::ceil(min_frames / period_frames_);
  double frames = std::round(periods * period_frames_);
  if (!(frames >= 1) || frames * frame_ > static_cast<double>(kMaxTableWords)) return;
  auto table_frames = static_cast<size_t>(frames);
  table_.resize(2 * table_frames * frame_);
  for (size_t f = 0; f < table_frames; ++f) {
    double cycles = static_cast<double>(f) * periods / frames;
    for (uint32_t c = 0; c < frame_; ++c) {
      double phase = cycles + 0.25 * c;
      phase -= std::floor(phase);
      PutWord(&table_, f * frame_ + c, Scale(amplitude, Waveform(signal, phase)));
    }
  }
}

int16_t SignalTable::WordAt(uint64_t word) const {
  uint64_t f = word / frame_;
  auto c = static_cast<uint32_t>(word % frame_);
  double phase = std::fmod(static_cast<double>(f), period_frames_) / period_frames_ + 0.25 * c;
  phase -= std::floor(phase);
  return Scale(amplitude_, Waveform(signal_, phase));
}

void SignalTable::Fill(uint64_t first_word, uint8_t *out, size_t bytes) const {
  if (table_.empty()) {
    for (size_t i = 0; i < bytes; ++i) {
      auto bits = static_cast<uint16_t>(WordAt(first_word + i / 2));
      out[i] = static_cast<uint8_t>(i % 2 == 0 ? bits & 0xFF : bits >> 8);
    }
    return;
  }
  size_t size = table_.size();
  size_t at = static_cast<size_t>((first_word * 2) % size);
  while (bytes > 0) {
    size_t n = std::min(bytes, size - at);
    std::memcpy(out, table_.data() + at, n);
    out += n;
    bytes -= n;
    at = 0;
  }
}

}  // namespace kvq::sim
