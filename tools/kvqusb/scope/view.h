// What the page asks of the server over its WebSocket: the view it draws
// (time span, trigger, spectrum, run/pause) and the next frame. Nothing here
// reaches the card's programming.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "analysis.h"
#include "fft.h"

namespace kvqscope {

enum class TriggerMode { kAuto, kNormal };

struct View {
  bool running = true;
  double span_seconds = 0.01;  // the whole time axis
  size_t columns = 800;        // pixel columns of the plots
  TriggerMode mode = TriggerMode::kAuto;
  TriggerSettings trigger;
  size_t fft_size = 8192;
  Window window = Window::kHann;
};

// Limits of a view; anything outside them is a malformed message.
inline constexpr double kMinSpanSeconds = 1e-7;
inline constexpr double kMaxSpanSeconds = 100;
inline constexpr size_t kMinColumns = 16;
inline constexpr size_t kMaxColumns = 4096;
inline constexpr size_t kMinFftSize = 256;
inline constexpr size_t kMaxFftSize = 65536;
inline constexpr size_t kMaxControlBytes = 4096;

struct Control {
  enum class Kind { kView, kNext, kRecord } kind;
  View view;            // for kView
  bool record = false;  // for kRecord: start (true) or stop a recording
};

// {"type":"next"}, {"type":"record","on":true|false} or {"type":"view",
//  "running":..., "span":..., "columns":..., "trigger":{"mode","edge","level",
//  "channel","position"}, "fft":{"size","window"}} with every member present
// and nothing else. nullopt, with *error saying why, for anything else. (The
// page only starts and stops a recording: where it goes is the command
// line's.)
std::optional<Control> ParseControl(std::string_view text, unsigned channels, std::string *error);

}  // namespace kvqscope
