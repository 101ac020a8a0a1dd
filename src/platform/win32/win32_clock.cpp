// The monotonic clock on Windows: the performance counter, and a real sleep.
#include "platform/clock.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace kvq {
namespace {

class PerformanceCounterClock : public Clock {
 public:
  PerformanceCounterClock() {
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);  // never fails since Windows XP
    frequency_ = static_cast<uint64_t>(frequency.QuadPart);
  }
  uint64_t NowMicros() override {
    LARGE_INTEGER count;
    ::QueryPerformanceCounter(&count);
    auto ticks = static_cast<uint64_t>(count.QuadPart);
    // Whole seconds and the remainder apart, so the product cannot overflow.
    return ticks / frequency_ * 1000000u + ticks % frequency_ * 1000000u / frequency_;
  }
  // Sleep takes milliseconds: round up, so that a sleep is never shorter
  // than asked.
  void SleepMicros(uint64_t micros) override {
    uint64_t millis = (micros + 999u) / 1000u;
    while (millis > 0) {
      DWORD step = millis > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<DWORD>(millis);
      ::Sleep(step);
      millis -= step;
    }
  }

 private:
  uint64_t frequency_;
};

}  // namespace

Clock &MonotonicClock() {
  static PerformanceCounterClock clock;
  return clock;
}

}  // namespace kvq
