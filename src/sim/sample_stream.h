// When the simulated card's samples arrive. Word 0 of the stream is taken
// at CMD_START_STREAM and further words follow at the programmed rate until
// CMD_STOP. Nothing runs in the background: the driver asks how many words
// exist at the time it is asked, so time is the only thing that moves.
#pragma once

#include <cstdint>

#include "sim/signal_table.h"

namespace kvq::sim {

// The rate as a fraction, num / den words per second, so that sample times
// are exact for both generations (10 MHz / divider, or a whole number of Hz).
struct StreamRate {
  uint64_t num = 0;
  uint64_t den = 1;
  double hz() const { return static_cast<double>(num) / static_cast<double>(den); }
};

class SampleStream {
 public:
  explicit SampleStream(Pace pace) : pace_(pace) {}

  // CMD_START_STREAM: words flow from `now` at `rate`; the table is made here,
  // not on the buffer path.
  void Start(uint64_t now, StreamRate rate, uint32_t frame, const CardSettings &settings);
  // CMD_STOP: no word after `now`.
  void Stop(uint64_t now);
  // CMD_PREPARE_START, CMD_FINISH, a power cycle: back to no stream.
  void Reset();

  bool started() const { return started_; }
  bool flowing() const { return started_ && !stopped_; }
  Pace pace() const { return pace_; }

  // Realtime: words taken by `now` (never beyond the stop).
  uint64_t WordsBy(uint64_t now) const;
  // Realtime: the first time at which `count` words have been taken.
  uint64_t TimeOfWords(uint64_t count) const;

  // Words the card has sent: realtime, those taken by now (or the stop);
  // free-running, those the driver has handed out.
  uint64_t WordsSent(uint64_t now) const;
  void CountDelivered(uint64_t words) { delivered_ += words; }

  const SignalTable &signal() const { return table_; }

 private:
  Pace pace_;
  bool started_ = false;
  bool stopped_ = false;
  uint64_t start_ = 0;
  uint64_t stop_ = 0;
  uint64_t delivered_ = 0;
  StreamRate rate_;
  SignalTable table_;
};

}  // namespace kvq::sim
