// The analog signal the simulated card digitises, as the 16-bit words the
// driver hands out. A buffer is filled by copying from a table made once per
// stream, so the buffer path costs about one memcpy and allocates nothing:
// the table's start is mirrored after its end, so a buffer is one copy; it
// starts on a page, since a misaligned source slows the copy; and it is held
// twice, half a page apart, so that no copy has its source just below its
// destination modulo a page (4K aliasing, many times slower).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/card_settings.h"

namespace kvq::sim {

class SignalTable {
 public:
  SignalTable() = default;
  // It points into its own storage.
  SignalTable(const SignalTable &) = delete;
  SignalTable &operator=(const SignalTable &) = delete;

  // Makes the table for one stream: `frame_rate` frames per second, `frame`
  // interleaved channels (channel c is c quarter periods ahead of channel 0).
  // A periodic signal's table holds a whole number of periods, so the tone
  // is rounded by at most about one part in 10000.
  void Build(Signal signal, double tone, double amplitude, double frame_rate, uint32_t frame);

  // Writes `bytes` bytes of the stream from word `first_word` on.
  void Fill(uint64_t first_word, uint8_t *out, size_t bytes) const;
  // The same from byte `first_byte` of the stream on.
  void FillBytes(uint64_t first_byte, uint8_t *out, size_t bytes) const;

 private:
  // Periods too long for a table are computed word by word (slow, but only
  // for tones far below the sampling rate).
  int16_t WordAt(uint64_t word) const;

  // Repeats the table's start after its end, and lays out the second copy.
  void AddMirror();
  // Where to copy from for a destination of `out`.
  const uint8_t *Source(size_t at, const uint8_t *out) const;
  // FillBytes' rarer cases, kept out of line so that its usual one, a
  // single copy, saves and restores nothing: bytes that run past the end of
  // a copy (from table byte `at` on), and a table too long to make.
  [[gnu::noinline]] void FillAcrossTheEnd(size_t at, uint8_t *out, size_t bytes) const;
  [[gnu::noinline]] void FillWordByWord(uint64_t first_byte, uint8_t *out, size_t bytes) const;

  // Little-endian int16 words, repeating every period_bytes_; each of the two
  // copies (from copies_ on, in table_) holds copy_bytes_: the table and its
  // mirrored start.
  std::vector<uint8_t> table_;
  uint8_t *copies_ = nullptr;
  size_t period_bytes_ = 0;
  size_t copy_bytes_ = 0;
  size_t second_copy_ = 0;  // where the second copy starts
  Signal signal_ = Signal::kCounter;
  double amplitude_ = 0;
  double period_frames_ = 1;
  uint32_t frame_ = 1;
};

// One sample of a periodic signal at phase 0 <= phase < 1, in -1..1.
double Waveform(Signal signal, double phase);

}  // namespace kvq::sim
