// What a simulated card keeps across power cycles, and the optional file that
// keeps it across processes (the `state` setting). The file is small text:
//
//   kvqusb-sim-state 1
//   serial 4660
//   eeprom <64 hex digits>
//   port 165
//   block <port> <hex digits>     (one line per port written with a block)
//
// Lines may end in CRLF, and the last one needs no newline.
//
// The path comes from whoever sets KVQUSB_SIMULATE, so the card writes only
// to a regular file of the effective user that holds such a state, or to a
// path where nothing is yet (an empty file counts as no state yet). Anything
// else (a symbolic link, a device, a FIFO, another user's file, a file of
// other content) is refused: the card is not presented, and nothing there is
// read beyond its first bytes or ever written.
//
// A change is read, applied and written under a lock (the file `<state>.lock`
// beside it), so that two processes on one file merge their changes instead
// of the last writer undoing the other's; the file is replaced atomically (a
// temporary file, then rename), so a reader sees the old or the new state,
// never half of one.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kvq::sim {

struct CardIdentity {
  uint32_t serial = 1;
  std::array<uint8_t, 32> eeprom;
  uint8_t port_output = 0;
  std::map<uint8_t, std::vector<uint8_t>> port_blocks;

  CardIdentity() { eeprom.fill(0xFF); }  // an erased EEPROM reads all ones
  friend bool operator==(const CardIdentity &, const CardIdentity &) = default;
};

// The file's text. ParseCardState: false (and *identity as it was) for text
// that is no state of ours.
bool ParseCardState(std::string_view text, CardIdentity *identity);
std::string FormatCardState(const CardIdentity &identity);

// True when the card may use `file`: *identity then holds the file's state,
// or is left as it is when there is none yet. False with *why saying what is
// wrong with the path ("is a symbolic link", ...).
bool LoadCardState(const std::string &file, CardIdentity *identity, std::string *why);

// Read, change, write under the lock: `change` is applied to the state the
// file holds now (to *identity when it holds none yet), and the result is
// written back and put into *identity. False, with *identity unchanged and
// *why, when the state could not be read, locked or written.
bool UpdateCardState(const std::string &file, const std::function<void(CardIdentity *)> &change,
                     CardIdentity *identity, std::string *why);

// How long a change waits for another process's change to end.
inline constexpr uint32_t kStateLockWaitMillis = 2000;

}  // namespace kvq::sim
