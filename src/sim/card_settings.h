// One simulated card's settings, as the KVQUSB_SIMULATE setting describes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvq::sim {

enum class Signal { kSine, kSquare, kTriangle, kSawtooth, kNoise, kCounter };
enum class Pace { kRealtime, kFree };

// One card, as the KVQUSB_SIMULATE setting describes it.
struct CardSettings {
  int generation = 2;
  bool high_speed = true;
  uint32_t serial = 1;
  uint8_t firmware_major = 1;
  uint8_t firmware_minor = 0;
  Signal signal = Signal::kSine;
  double tone = 1000.0;    // Hz
  double amplitude = 0.5;  // of full scale
  Pace pace = Pace::kRealtime;
  uint32_t ring = 16;      // buffers the driver holds
  std::string state_file;  // serial, EEPROM and ports persist here
  std::string trace_file;  // trace appended here
};

// KVQUSB_SIMULATE set to "0" or "off" asks for real cards, as if unset.
bool SimulationSwitchedOff(std::string_view text);

// Parses KVQUSB_SIMULATE: "1" or "" for the defaults, else key=value pairs
// separated by commas. nullopt with *error saying what is wrong.
std::optional<CardSettings> ParseSettings(std::string_view text, std::string *error);

}  // namespace kvq::sim
