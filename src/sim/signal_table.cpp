#include "sim/signal_table.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace kvq::sim {
namespace {

constexpr size_t kCounterWords = 65536;      // the counter pattern's period
constexpr size_t kNoiseWords = 65536;        // a fixed noise record, repeated
constexpr size_t kMinTableFrames = 4096;     // bounds the tone's rounding to ~1e-4
constexpr size_t kMaxTableWords = 1u << 21;  // 4 MiB
// The table's start is repeated after its end for this many bytes, so that a
// buffer up to this size is one contiguous copy wherever it starts.
constexpr size_t kMirrorBytes = 256 * 1024;
// A copy whose source lies just below its destination modulo a page runs many
// times slower (4K aliasing: every load waits on an earlier store). The table
// is held twice, half a page apart, and each copy takes the one that is not.
constexpr uintptr_t kPage = 4096;
constexpr uintptr_t kAliasZone = 512;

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
    AddMirror();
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
    AddMirror();
    return;
  }
  period_frames_ = frame_rate / tone;
  // Whole periods in the table: k periods rounded to a whole number of frames.
  double min_frames = static_cast<double>(kMinTableFrames);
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
  AddMirror();
}

void SignalTable::AddMirror() {
  period_bytes_ = table_.size();
  copy_bytes_ = period_bytes_ + kMirrorBytes;
  second_copy_ = (copy_bytes_ + kPage - 1) / kPage * kPage + kPage / 2;
  std::vector<uint8_t> period = std::move(table_);
  // Copy 0 starts on a page (the heap gives only 16-byte alignment, and a
  // misaligned source slows every copy), copy 1 half a page further on.
  table_.assign(kPage + second_copy_ + copy_bytes_, 0);
  copies_ = table_.data() + (kPage - reinterpret_cast<uintptr_t>(table_.data()) % kPage) % kPage;
  // The period, then as much of it again as the mirror needs, in whole runs.
  for (size_t done = 0; done < copy_bytes_;) {
    const size_t run = std::min(period_bytes_, copy_bytes_ - done);
    std::memcpy(copies_ + done, period.data(), run);
    done += run;
  }
  std::memcpy(copies_ + second_copy_, copies_, copy_bytes_);
}

const uint8_t *SignalTable::Source(size_t at, const uint8_t *out) const {
  const uint8_t *first = copies_ + at;
  uintptr_t apart = (reinterpret_cast<uintptr_t>(first) - reinterpret_cast<uintptr_t>(out)) % kPage;
  return apart >= kPage - kAliasZone ? first + second_copy_ : first;
}

int16_t SignalTable::WordAt(uint64_t word) const {
  uint64_t f = word / frame_;
  auto c = static_cast<uint32_t>(word % frame_);
  double phase = std::fmod(static_cast<double>(f), period_frames_) / period_frames_ + 0.25 * c;
  phase -= std::floor(phase);
  return Scale(amplitude_, Waveform(signal_, phase));
}

void SignalTable::Fill(uint64_t first_word, uint8_t *out, size_t bytes) const {
  FillBytes(first_word * 2, out, bytes);
}

void SignalTable::FillBytes(uint64_t first_byte, uint8_t *out, size_t bytes) const {
  if (table_.empty()) {
    FillWordByWord(first_byte, out, bytes);
    return;
  }
  const auto at = static_cast<size_t>(first_byte % period_bytes_);
  // Usually the whole buffer is one copy, and the last thing done here.
  if (bytes <= copy_bytes_ - at) {
    std::memcpy(out, Source(at, out), bytes);
    return;
  }
  FillAcrossTheEnd(at, out, bytes);
}

void SignalTable::FillAcrossTheEnd(size_t at, uint8_t *out, size_t bytes) const {
  while (bytes > 0) {
    size_t n = std::min(bytes, copy_bytes_ - at);
    std::memcpy(out, Source(at, out), n);
    out += n;
    bytes -= n;
    at = (at + n) % period_bytes_;
  }
}

void SignalTable::FillWordByWord(uint64_t first_byte, uint8_t *out, size_t bytes) const {
  for (size_t i = 0; i < bytes; ++i) {
    uint64_t at = first_byte + i;
    auto bits = static_cast<uint16_t>(WordAt(at / 2));
    out[i] = static_cast<uint8_t>(at % 2 == 0 ? bits & 0xFF : bits >> 8);
  }
}

}  // namespace kvq::sim
