/*
 * Turns one text message from a page into a Control, or into nullopt and a reason in *error.
 * ParseControl picks the branch by the message's type, and for a view passes the trigger and fft
 * objects to their own parsers, which fill the same View. The small helpers check shape and range
 * before a value is stored. No state is kept between calls.
 */
#include "view.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <initializer_list>

namespace kvqscope {
namespace {

using nlohmann::json;

// Object keys are unique, so an equal count with every listed key present leaves no room for an
// extra member. The callers rely on this before they index: operator[] on a const json must not be
// given a missing key.
bool HasExactly(const json &object, std::initializer_list<const char *> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (const char *key : keys) {
    if (!object.contains(key)) return false;
  }
  return true;
}

// Both bounds are included, and an integer such as 1 is accepted too. A NaN would pass both
// comparisons, hence the separate finite test.
std::optional<double> Number(const json &value, double min, double max) {
  if (!value.is_number()) return std::nullopt;
  const double v = value.get<double>();
  if (!std::isfinite(v) || v < min || v > max) return std::nullopt;
  return v;
}

// A number written as 5.0 is a float to the JSON library and is refused. max must be below the
// largest long long, because max + 1 stands for "too large".
std::optional<long long> Whole(const json &value, long long min, long long max) {
  if (!value.is_number_integer()) return std::nullopt;
  // Without this step 18446744073709551615 would convert to -1 and pass as a trigger level; here
  // it becomes 32768 and fails the range check.
  const long long v = value.is_number_unsigned()
                          ? (value.get<unsigned long long>() > static_cast<unsigned long long>(max)
                                 ? max + 1
                                 : static_cast<long long>(value.get<unsigned long long>()))
                          : value.get<long long>();
  if (v < min || v > max) return std::nullopt;
  return v;
}

// Fills the view as it goes, so after a false return it may be half changed; ParseControl then
// drops it whole.
bool ParseTrigger(const json &t, unsigned channels, View *view, std::string *error) {
  if (!HasExactly(t, {"mode", "edge", "level", "channel", "position"})) {
    *error = "trigger needs exactly mode, edge, level, channel and position";
    return false;
  }
  // Comparing with a string is simply false for a number or null, so a wrong type ends in the
  // error branch without a check of its own.
  if (t["mode"] == "auto") {
    view->mode = TriggerMode::kAuto;
  } else if (t["mode"] == "normal") {
    view->mode = TriggerMode::kNormal;
  } else {
    *error = "trigger mode is auto or normal";
    return false;
  }
  if (t["edge"] == "rising") {
    view->trigger.edge = Edge::kRising;
  } else if (t["edge"] == "falling") {
    view->trigger.edge = Edge::kFalling;
  } else {
    *error = "trigger edge is rising or falling";
    return false;
  }
  auto level = Whole(t["level"], -32768, 32767);
  // The cast comes before the subtraction: with 0 channels the upper bound is -1, which refuses
  // every channel, not a wrapped 4294967295.
  auto channel = Whole(t["channel"], 0, static_cast<long long>(channels) - 1);
  auto position = Number(t["position"], 0, 1);
  if (!level || !channel || !position) {
    *error = "trigger level is a sample code, channel one of the card's, position 0 to 1";
    return false;
  }
  view->trigger.level = static_cast<int>(*level);
  view->trigger.channel = static_cast<unsigned>(*channel);
  view->trigger.position = *position;
  return true;
}

bool ParseFft(const json &f, View *view, std::string *error) {
  auto size = HasExactly(f, {"size", "window"})
                  ? Whole(f["size"], kMinFftSize, kMaxFftSize)
                  : std::nullopt;
  // A power of two shares no bit with the number below it: 8192 & 8191 is 0, while 768 & 767 is
  // 512 and is refused.
  if (!size || (*size & (*size - 1)) != 0) {
    *error = "fft needs exactly size (a power of two, 256 to 65536) and window";
    return false;
  }
  view->fft_size = static_cast<size_t>(*size);
  if (f["window"] == "hann") {
    view->window = Window::kHann;
  } else if (f["window"] == "rectangular") {
    view->window = Window::kRectangular;
  } else if (f["window"] == "blackman") {
    view->window = Window::kBlackman;
  } else {
    *error = "fft window is hann, rectangular or blackman";
    return false;
  }
  return true;
}

}  // namespace

std::optional<Control> ParseControl(std::string_view text, unsigned channels, std::string *error) {
  if (text.size() > kMaxControlBytes) {
    *error = "message too long";
    return std::nullopt;
  }
  // With exceptions off, bad JSON yields a discarded value, which is not an object and so fails
  // the next check.
  const json message = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) {
    *error = "not a JSON object with a type";
    return std::nullopt;
  }
  Control control{Control::Kind::kNext, {}};
  if (message["type"] == "next") {
    if (message.size() != 1) {
      *error = "next has no members";
      return std::nullopt;
    }
    return control;
  }
  if (message["type"] == "record") {
    if (!HasExactly(message, {"type", "on"}) || !message["on"].is_boolean()) {
      *error = "record needs exactly on, true or false";
      return std::nullopt;
    }
    control.kind = Control::Kind::kRecord;
    control.record = message["on"].get<bool>();
    return control;
  }
  if (message["type"] != "view") {
    *error = "unknown message type";
    return std::nullopt;
  }
  if (!HasExactly(message, {"type", "running", "span", "columns", "trigger", "fft"})) {
    *error = "view needs exactly type, running, span, columns, trigger and fft";
    return std::nullopt;
  }
  control.kind = Control::Kind::kView;
  View &view = control.view;
  if (!message["running"].is_boolean()) {
    *error = "running is true or false";
    return std::nullopt;
  }
  view.running = message["running"].get<bool>();
  auto span = Number(message["span"], kMinSpanSeconds, kMaxSpanSeconds);
  auto columns = Whole(message["columns"], kMinColumns, kMaxColumns);
  if (!span || !columns) {
    *error = "span is seconds (1e-7 to 100), columns 16 to 4096";
    return std::nullopt;
  }
  view.span_seconds = *span;
  view.columns = static_cast<size_t>(*columns);
  if (!ParseTrigger(message["trigger"], channels, &view, error)) return std::nullopt;
  if (!ParseFft(message["fft"], &view, error)) return std::nullopt;
  return control;
}

}  // namespace kvqscope
