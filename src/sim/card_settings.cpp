// KVQUSB_SIMULATE: "1" or "" for one default card, else key=value pairs
// separated by commas. Anything we do not understand presents no card, and
// the error says why, so the tool can tell the user.
#include <charconv>
#include <cmath>
#include <set>

#include "sim/card_settings.h"

namespace kvq::sim {
namespace {

// Cuts spaces and tabs off both ends; the view returned still points into the caller's text, and
// blank text comes back empty.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Takes the whole text as one number from 0 to max, decimal or with a 0x prefix. *value is written
// only on success, and signs are refused because from_chars accepts none for an unsigned type.
bool ParseUnsigned(std::string_view text, uint64_t max, uint64_t *value) {
  int base = 10;
  // A bare "0x" is too short for this branch, so it is read as decimal, stops at the x and fails
  // below.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  uint64_t parsed = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed, base);
  // Stopping before the end means trailing characters, as in "12k", and overflow of 64 bits sets
  // ec.
  if (ec != std::errc() || end != text.data() + text.size() || parsed > max) return false;
  *value = parsed;
  return true;
}

// Plain decimal only ("1e3" and "0x10" are fine, "nan" and "inf" are not).
bool ParseFinite(std::string_view text, double *value) {
  if (text.empty()) return false;
  double parsed = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // from_chars itself reads "inf" and "nan", hence the separate isfinite test.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(parsed)) return false;
  *value = parsed;
  return true;
}

// Splits at the first dot: "1.20" gives major 1 and minor 20, while "1.2.3" leaves "2.3" as minor,
// which ParseUnsigned refuses.
bool ParseFirmware(std::string_view text, CardSettings *out) {
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  uint64_t major = 0, minor = 0;
  std::string_view major_text = text.substr(0, dot), minor_text = text.substr(dot + 1);
  // Decimal numbers, each 0 to 255.
  if (major_text.starts_with("0x") || minor_text.starts_with("0x")) return false;
  // Both parts are parsed before either is stored, so a bad minor leaves the settings alone.
  if (!ParseUnsigned(major_text, 255, &major) || !ParseUnsigned(minor_text, 255, &minor)) {
    return false;
  }
  out->firmware_major = static_cast<uint8_t>(major);
  out->firmware_minor = static_cast<uint8_t>(minor);
  return true;
}

// The match is exact and case-sensitive; *signal keeps its value when no name fits.
bool ParseSignal(std::string_view text, Signal *signal) {
  static constexpr std::pair<std::string_view, Signal> kNames[] = {
      {"sine", Signal::kSine},         {"square", Signal::kSquare},
      {"triangle", Signal::kTriangle}, {"sawtooth", Signal::kSawtooth},
      {"noise", Signal::kNoise},       {"counter", Signal::kCounter}};
  for (const auto &[name, value] : kNames) {
    if (text == name) {
      *signal = value;
      return true;
    }
  }
  return false;
}

// Applies one key=value; false when the value is bad. Sets *known to false
// for a key we do not have.
bool Apply(std::string_view key, std::string_view value, CardSettings *out, bool *known) {
  *known = true;
  uint64_t number = 0;
  if (key == "gen") {
    // Compared as text, so "02" or "0x1" is refused although both are numbers in range.
    if (value != "1" && value != "2") return false;
    out->generation = value == "1" ? 1 : 2;
    return true;
  }
  if (key == "highspeed") {
    if (value != "0" && value != "1") return false;
    out->high_speed = value == "1";
    return true;
  }
  if (key == "serial") {
    if (!ParseUnsigned(value, 0xFFFFFFFFu, &number)) return false;
    out->serial = static_cast<uint32_t>(number);
    return true;
  }
  if (key == "firmware") return ParseFirmware(value, out);
  if (key == "signal") return ParseSignal(value, &out->signal);
  // The number is stored before its range is checked, so a refused tone is already in *out;
  // ParseSettings then drops the whole CardSettings.
  if (key == "tone") return ParseFinite(value, &out->tone) && out->tone > 0;
  if (key == "amplitude") {
    return ParseFinite(value, &out->amplitude) && out->amplitude >= 0 && out->amplitude <= 1;
  }
  if (key == "pace") {
    if (value != "realtime" && value != "free") return false;
    out->pace = value == "free" ? Pace::kFree : Pace::kRealtime;
    return true;
  }
  if (key == "ring") {
    // ParseUnsigned checks only the upper bound, so 0 and 1 need the second test.
    if (!ParseUnsigned(value, 4096, &number) || number < 2) return false;
    out->ring = static_cast<uint32_t>(number);
    return true;
  }
  if (key == "state" || key == "trace") {
    if (value.empty()) return false;
    (key == "state" ? out->state_file : out->trace_file) = std::string(value);
    return true;
  }
  *known = false;
  return false;
}

// Words the accepted values for the error message, so it has to change together with Apply. The
// last return serves state and trace, the only known keys without a line above.
const char *Expected(std::string_view key) {
  if (key == "gen") return "1 or 2";
  if (key == "highspeed") return "0 or 1";
  if (key == "serial") return "an unsigned 32-bit number, decimal or 0x hex";
  if (key == "firmware") return "MAJOR.MINOR, each 0 to 255";
  if (key == "signal") return "sine, square, triangle, sawtooth, noise or counter";
  if (key == "tone") return "a frequency in Hz above 0";
  if (key == "amplitude") return "a number from 0 to 1";
  if (key == "pace") return "realtime or free";
  if (key == "ring") return "a number of buffers from 2 to 4096";
  return "a file name";
}

}  // namespace

bool SimulationSwitchedOff(std::string_view text) { return text == "0" || text == "off"; }

std::optional<CardSettings> ParseSettings(std::string_view text, std::string *error) {
  // Sets the message, if the caller wants one, and gives the nullopt to return.
  auto fail = [error](std::string message) -> std::optional<CardSettings> {
    if (error) *error = "KVQUSB_SIMULATE: " + std::move(message);
    return std::nullopt;
  };
  CardSettings settings;
  text = Trim(text);
  if (text.empty() || text == "1") return settings;
  std::set<std::string, std::less<>> seen;
  while (true) {
    size_t comma = text.find(',');
    // Without a comma substr takes all the rest. A trailing comma, as in "gen=1,", leaves an empty
    // last item, which is refused.
    std::string_view item = Trim(text.substr(0, comma));
    size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
      return fail(item.empty() ? "empty entry" : "\"" + std::string(item) + "\" is not key=value");
    }
    // Only the first equals sign splits, so "state=a=b" names the file "a=b".
    std::string_view key = Trim(item.substr(0, equals));
    std::string_view value = Trim(item.substr(equals + 1));
    if (!seen.insert(std::string(key)).second) {
      return fail("key \"" + std::string(key) + "\" given twice");
    }
    bool known = true;
    if (!Apply(key, value, &settings, &known)) {
      if (!known) return fail("unknown key \"" + std::string(key) + "\"");
      return fail("bad value \"" + std::string(value) + "\" for " + std::string(key) +
                  " (expected " + Expected(key) + ")");
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return settings;
}

}  // namespace kvq::sim
