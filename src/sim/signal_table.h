// The analog signal the simulated card digitises, as the 16-bit words the
// driver hands out. A buffer is filled by copying from a table made once per
// stream, so the buffer path costs about one memcpy and allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/sim_card.h"

namespace kvq::sim {

class SignalTable {
 public:
  // Makes the table for one stream: `frame_rate` frames per second, `frame`
  // interleaved channels (channel c is c quarter periods ahead of channel 0).
  // A periodic signal's table holds a whole number of periods, so the tone
  // is rounded by at most a few parts in 100000.
  void Build(Signal signal, double tone, double amplitude, double frame_rate, uint32_t frame);

  // Writes `bytes` bytes of the stream from word `first_word` on.
  void Fill(uint64_t first_word, uint8_t *out, size_t bytes) const;

 private:
  // Periods too long for a table are computed word by word (slow, but only
  // for tones far below the sampling rate).
  int16_t WordAt(uint64_t word) const;

  std::vector<uint8_t> table_;  // little-endian int16 words, repeating
  Signal signal_ = Signal::kCounter;
  double amplitude_ = 0;
  double period_frames_ = 1;
  uint32_t frame_ = 1;
};

// One sample of a periodic signal at phase 0 <= phase < 1, in -1..1.
double Waveform(Signal signal, double phase);

}  // namespace kvq::sim
