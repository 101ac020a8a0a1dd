// The simulated card itself: its firmware (command packets in, replies and
// the sample stream out), what it keeps (serial number, EEPROM, ports),
// when it says it is ready after the stream began, and whether it is
// plugged in. It knows neither USB transfers nor device-control requests:
// its USB side (card_usb) and its test controls (card_controls) drive it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvqusb.h"
#include "platform/clock.h"
#include "sim/card_settings.h"
#include "sim/fault_rules.h"
#include "sim/firmware.h"

namespace kvq::sim {

// The simulated card's driver version word, IOCTL_GET_INFO's word 0 and the
// record's DriverInfo: a value of its own, which no real card's driver
// reports, so that the simulation is recognisable.
inline constexpr uint32_t kDriverVersion = KVQUSB_SIMULATED_DRIVER_INFO;
inline constexpr uint32_t kDefaultReadyMillis = 50;

class CardModel {
 public:
  CardModel(const CardSettings &settings, std::string path, Clock &clock);
  CardModel(const CardModel &) = delete;
  CardModel &operator=(const CardModel &) = delete;

  // --- Plugged in ---
  bool plugged() const { return plugged_; }
  // Bumped at every unplug: whatever was opened on an earlier plug is dead.
  uint64_t plug() const { return plug_; }
  bool Alive(uint64_t plug) const { return plugged_ && plug == plug_; }
  // The card goes off the bus: its firmware loses power, and the stream's
  // begin is forgotten.
  void PowerOff();
  void Replug() {
    plugged_ = true;
    SetIdleWord();
  }

  // --- Whether the requests of a plug need a look from the test controls ---
  // The word holds the plug whose requests nothing has a say in (no log, no
  // rule armed, as the card's owner sets it, and the card plugged in), and
  // kBusyWord while something does. The bus's request taps read it and let
  // the stream's reads go by while it holds their plug.
  static constexpr uint64_t kBusyWord = ~uint64_t{0};
  const uint64_t *idle_word() const { return &idle_word_; }
  void SetRequestsQuiet(bool quiet) {
    requests_quiet_ = quiet;
    SetIdleWord();
  }

  // --- The firmware ---
  // One command packet, answered into *reply (by a forced status when a
  // test armed one for its opcode).
  void Command(const uint8_t *data, uint32_t length, Reply *reply);
  // The firmware answers `opcode` with `status` the next `times` times.
  void ForceStatus(uint8_t opcode, uint8_t status, int times);
  const SampleStream &stream() const { return firmware_.stream(); }
  // The free-running card counts the words it delivered.
  void CountDelivered(uint64_t words) { firmware_.stream().CountDelivered(words); }
  const StreamConfig &config() const { return firmware_.config(); }
  // The card's programmed packet in words (at least 1).
  uint64_t PacketWords() const {
    uint64_t words = firmware_.config().packet_bytes / 2;
    return words > 0 ? words : 1;
  }

  // --- Ready: when IOCTL_GET_READY says so after the stream began ---
  void ReadyAtPoll(int poll);
  void NeverReady();
  void ReadyAfterMillis(uint32_t millis);
  void StreamBegun();
  void StreamEnded() { begun_ = false; }
  // One ready poll: whether the card is ready by now.
  bool Poll() {
    ++polls_;
    return Ready();
  }
  int ready_polls() const { return polls_; }

  // --- What it is and keeps ---
  const std::string &path() const { return path_; }
  const CardSettings &settings() const { return settings_; }
  Clock &clock() const { return clock_; }
  uint32_t serial() const { return firmware_.identity().serial; }
  std::vector<uint8_t> eeprom() const;
  void set_eeprom(const std::vector<uint8_t> &bytes);
  uint8_t data_port() const { return firmware_.identity().port_output; }
  void set_port_input(uint8_t value) { firmware_.set_port_input(value); }
  std::vector<uint8_t> port_block(uint8_t port) const;

 private:
  enum class ReadyMode { kAfterMillis, kAtPoll, kNever };

  bool Ready() const;
  void SetIdleWord() { idle_word_ = requests_quiet_ && plugged_ ? plug_ : kBusyWord; }

  bool plugged_ = true;
  uint64_t plug_ = 0;
  bool requests_quiet_ = false;
  uint64_t idle_word_ = kBusyWord;

  CardSettings settings_;
  std::string path_;
  Clock &clock_;
  Firmware firmware_;
  FaultRules<uint32_t> force_status_;

  ReadyMode ready_mode_ = ReadyMode::kAfterMillis;
  uint32_t ready_millis_ = kDefaultReadyMillis;
  int ready_poll_ = 1;
  int polls_ = 0;
  bool begun_ = false;
  uint64_t begun_at_ = 0;
};

}  // namespace kvq::sim
