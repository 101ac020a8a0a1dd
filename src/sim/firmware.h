// The simulated card's firmware: it takes the command packets that the
// driver passes on from PIPE00 and answers each with a reply for PIPE01,
// status byte first.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/clock.h"
#include "sim/card_state_file.h"
#include "sim/sample_stream.h"
#include "sim/card_settings.h"

namespace kvq::sim {

// Status bytes the firmware sends besides 0.
inline constexpr uint8_t kStatusBadParameter = 8;
inline constexpr uint8_t kStatusBadCommand = 10;
// A change the card could not keep: its state file could not be written.
inline constexpr uint8_t kStatusIoError = 11;

struct Reply {
  std::array<uint8_t, 64> bytes{};
  uint32_t size = 0;
};

// What CMD_SET_PARAMETERS programmed.
struct StreamConfig {
  StreamRate rate;
  uint32_t frame = 1;
  uint32_t packet_bytes = 1024;
};

class Firmware {
 public:
  Firmware(const CardSettings &settings, Clock &clock);

  // One packet; false when the command answers nothing (CMD_START_STREAM).
  // `forced` replaces the status: nonzero means the command is refused.
  bool Handle(const uint8_t *packet, uint32_t size, const int *forced, Reply *reply);

  // Power cycle: the stream and the programmed parameters are gone.
  void PowerCycle();

  const CardIdentity &identity() const { return identity_; }
  // Applies a change of what the card keeps; with a state file, merged into
  // the file's current state and written under its lock. False, with nothing
  // changed, when the state file cannot take it (or was refused at power-on).
  bool Change(const std::function<void(CardIdentity *)> &change);
  // Empty when the state file (if any) is usable, else what is wrong with it.
  const std::string &state_problem() const { return state_problem_; }

  const StreamConfig &config() const { return config_; }
  SampleStream &stream() { return stream_; }
  const SampleStream &stream() const { return stream_; }

  // What CMD_READ_PORT answers: the port's own output unless a test set it.
  void set_port_input(uint8_t value) {
    port_input_ = value;
    port_input_set_ = true;
  }

 private:
  uint8_t Execute(uint8_t opcode, const uint8_t *packet, uint32_t size, Reply *reply);
  uint8_t SetParameters(const uint8_t *packet, uint32_t size);
  void StopCounters(Reply *reply) const;

  const CardSettings &settings_;
  Clock &clock_;
  CardIdentity identity_;
  bool state_usable_ = true;
  std::string state_problem_;
  StreamConfig config_;
  SampleStream stream_;
  uint8_t port_input_ = 0;
  bool port_input_set_ = false;
};

}  // namespace kvq::sim
