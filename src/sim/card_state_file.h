// What a simulated card keeps across power cycles, and the optional file that
// keeps it across processes (the `state` setting). The file is small text:
//
//   kvqusb-sim-state 1
//   serial 4660
//   eeprom <64 hex digits>
//   port 165
//   block <port> <hex digits>     (one line per port written with a block)
//
// It is replaced atomically (a temporary file, then rename), so a reader sees
// the old or the new state, never half of one. A missing or malformed file
// means the defaults.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kvq::sim {

struct CardIdentity {
  uint32_t serial = 1;
  std::array<uint8_t, 32> eeprom;
  uint8_t port_output = 0;
  std::map<uint8_t, std::vector<uint8_t>> port_blocks;

  CardIdentity() { eeprom.fill(0xFF); }  // an erased EEPROM reads all ones
};

// Replaces *identity with the file's content; false (and *identity as it
// was) when the file is missing, unreadable or malformed.
bool LoadCardState(const std::string &file, CardIdentity *identity);
// False when the file could not be written; the old file then stays.
bool SaveCardState(const std::string &file, const CardIdentity &identity);

}  // namespace kvq::sim
