// Time source shared by the platform (GetTickCount, Sleep) and the simulated
// card (its pacing and its driver's waits). Production runs on the monotonic
// clock; unit tests on a virtual clock that only Sleep advances.
#pragma once

#include <cstdint>

namespace kvq {

class Clock {
 public:
  virtual ~Clock() = default;
  // Microseconds since an arbitrary origin; never goes back.
  virtual uint64_t NowMicros() = 0;
  virtual void SleepMicros(uint64_t micros) = 0;
  uint32_t TickCount() { return static_cast<uint32_t>(NowMicros() / 1000); }
};

// CLOCK_MONOTONIC (or the platform's equivalent) and a real sleep.
Clock &MonotonicClock();

// Time stands still until someone sleeps. Starts at `start_micros`, so a test
// can place the 32-bit tick count just before its wrap.
class VirtualClock : public Clock {
 public:
  explicit VirtualClock(uint64_t start_micros = 0) : now_(start_micros) {}
  uint64_t NowMicros() override { return now_; }
  void SleepMicros(uint64_t micros) override { now_ += micros; }
  void Advance(uint64_t micros) { now_ += micros; }
  void SetMillis(uint64_t millis) { now_ = millis * 1000; }

 private:
  uint64_t now_;
};

}  // namespace kvq
