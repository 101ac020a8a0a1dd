// The KVQUSB_SIMULATE parser on arbitrary text: it must either refuse with a
// message or give settings within their ranges, and the settings it gives,
// written back as a setting, must parse to the very same settings.
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_target.h"
#include "sim/card_settings.h"

namespace {

using kvq::sim::CardSettings;
using kvq::sim::Pace;
using kvq::sim::Signal;

// The switch has no default, so a compiler can warn when Signal gains an enumerator without a name
// here; the "?" is left for values outside the enumerators.
const char *SignalName(Signal signal) {
  switch (signal) {
    case Signal::kSine: return "sine";
    case Signal::kSquare: return "square";
    case Signal::kTriangle: return "triangle";
    case Signal::kSawtooth: return "sawtooth";
    case Signal::kNoise: return "noise";
    case Signal::kCounter: return "counter";
  }
  return "?";
}

// Writes each field that Same compares, so a new setting has to be added to both functions.
std::string Format(const CardSettings &s) {
  char numbers[160];
  // Seventeen significant digits are enough to read the same double back: 0.1 is written as
  // 0.10000000000000001.
  std::snprintf(numbers, sizeof numbers,
                "gen=%d,highspeed=%d,serial=%u,firmware=%u.%u,tone=%.17g,amplitude=%.17g,ring=%u",
                s.generation, s.high_speed ? 1 : 0, s.serial, unsigned{s.firmware_major},
                unsigned{s.firmware_minor}, s.tone, s.amplitude, s.ring);
  std::string text = numbers;
  text += std::string(",signal=") + SignalName(s.signal);
  text += std::string(",pace=") + (s.pace == Pace::kFree ? "free" : "realtime");
  // An empty file name is left out, so the second parse must leave that field empty by itself for
  // Same to hold.
  if (!s.state_file.empty()) text += ",state=" + s.state_file;
  if (!s.trace_file.empty()) text += ",trace=" + s.trace_file;
  return text;
}

// Doubles are compared exactly, with no tolerance, because Format loses no digits.
bool Same(const CardSettings &a, const CardSettings &b) {
  return a.generation == b.generation && a.high_speed == b.high_speed && a.serial == b.serial &&
         a.firmware_major == b.firmware_major && a.firmware_minor == b.firmware_minor &&
         a.signal == b.signal && a.tone == b.tone && a.amplitude == b.amplitude &&
         a.pace == b.pace && a.ring == b.ring && a.state_file == b.state_file &&
         a.trace_file == b.trace_file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The fuzzer's bytes have no terminating zero, so the length travels with the view.
  std::string_view text(reinterpret_cast<const char *>(data), size);
  std::string error;
  std::optional<CardSettings> settings = kvq::sim::ParseSettings(text, &error);
  if (!settings) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    FUZZ_CHECK(error.rfind("KVQUSB_SIMULATE: ", 0) == 0);
    return 0;
  }
  const CardSettings &s = *settings;
  FUZZ_CHECK(s.generation == 1 || s.generation == 2);
  // Infinity would pass the comparison with 0, hence the separate finite check.
  FUZZ_CHECK(std::isfinite(s.tone) && s.tone > 0);
  // A NaN fails both comparisons, so this line rejects it too.
  FUZZ_CHECK(s.amplitude >= 0 && s.amplitude <= 1);
  FUZZ_CHECK(s.ring >= 2 && s.ring <= 4096);

  std::string again_error;
  std::optional<CardSettings> again = kvq::sim::ParseSettings(Format(s), &again_error);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(Same(s, *again));
  return 0;
}
