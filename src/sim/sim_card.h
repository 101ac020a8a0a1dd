// The simulated card: the card's driver and firmware, built into the library
// as a DeviceBus. Demos, tests and users without hardware run on it.
//
// Tests hold a SimulatedCard to inject faults and to see what reached the
// card; production builds one from the KVQUSB_SIMULATE setting.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/driver_interface.h"
#include "platform/clock.h"
#include "platform/device_bus.h"
#include "platform/device_router.h"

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

// Parses KVQUSB_SIMULATE: "1" or "" for the defaults, else key=value pairs
// separated by commas. nullopt with *error saying what is wrong.
std::optional<CardSettings> ParseSettings(std::string_view text, std::string *error);

// One request as the driver received it.
struct Request {
  std::string pipe;  // "PIPE00".."PIPE02", or "" for the device path itself
  uint32_t code;
  std::vector<uint8_t> input;
};

class SimulatedCard {
 public:
  // FailRequest and ShortenReply with this code match every request.
  static constexpr uint32_t kAnyRequest = 0;

  virtual ~SimulatedCard() = default;

  // --- The device ---
  virtual const std::string &path() const = 0;  // its device-interface path
  virtual const CardSettings &settings() const = 0;

  // --- Fault injection. `times` < 0 means for ever. ---
  // The next `times` requests with `code` fail with `error` (after `skip`
  // such requests have gone through).
  virtual void FailRequest(uint32_t code, uint32_t error, int times = 1, int skip = 0) = 0;
  // The next `times` opens of a pipe ("PIPE00".."PIPE02", "" for the device
  // path, "*" for any of them) fail with `error`.
  virtual void FailOpen(const std::string &pipe, uint32_t error, int times = 1, int skip = 0) = 0;
  // The next `times` requests with `code` succeed but report only `bytes`
  // (for IOCTL_READ_REPLY the reply is cut to that length).
  virtual void ShortenReply(uint32_t code, uint32_t bytes, int times = 1, int skip = 0) = 0;
  // The firmware answers `opcode` with `status` instead of its own status.
  virtual void ForceStatus(uint8_t opcode, uint8_t status, int times = 1) = 0;
  // When IOCTL_GET_READY answers ready after the stream began.
  virtual void ReadyAtPoll(int poll) = 0;  // 1 = the first poll
  virtual void NeverReady() = 0;
  virtual void ReadyAfterMillis(uint32_t millis) = 0;
  // The driver's information words (InfoWord0, InfoWord1).
  virtual void SetInfoWords(uint32_t word0, uint32_t word1) = 0;
  // Unplugged: absent from enumeration, every open fails, every request on
  // an open handle fails with ERROR_DEVICE_NOT_CONNECTED.
  virtual void Unplug() = 0;
  virtual void Replug() = 0;

  // --- What reached the card ---
  virtual const std::vector<Request> &requests() const = 0;
  // Command packets the firmware received, as sent (marker included).
  virtual std::vector<std::vector<uint8_t>> commands() const = 0;
  virtual void ClearLog() = 0;
  // Logging is on for cards a test adds; production switches it off. The
  // logs keep the newest half once they reach a million entries.
  virtual void EnableLog(bool on) = 0;
  virtual int open_handles() const = 0;
  // Samples flow: CMD_START_STREAM came and no CMD_STOP since.
  virtual bool streaming() const = 0;
  // The stream the firmware was programmed for: 16-bit words per second
  // (all channels together) and words per frame (channels).
  virtual double sample_rate() const = 0;
  virtual uint32_t frame() const = 0;
  // GET_READY polls since the last IOCTL_STREAM_BEGIN.
  virtual int ready_polls() const = 0;

  // --- The card's state ---
  virtual uint32_t serial() const = 0;
  virtual std::vector<uint8_t> eeprom() const = 0;  // the 32-byte user area
  virtual void set_eeprom(const std::vector<uint8_t> &bytes) = 0;
  virtual uint8_t data_port() const = 0;            // last byte written
  virtual void set_port_input(uint8_t value) = 0;   // what CMD_READ_PORT answers
  virtual std::vector<uint8_t> port_block(uint8_t port) const = 0;  // last block written
  // The register file answers CMD_READ_REGISTERS deterministically from the
  // address; tests compute the expected reply with this.
  static void RegisterReply(uint16_t address, uint8_t *reply_byte, uint16_t *word, uint8_t *byte);
};

class SimBus : public DeviceBus {
 public:
  explicit SimBus(Clock &clock);
  ~SimBus() override;

  // Presents a card. An empty `path` gives "sim:<n>:vid_<vendor>&pid_<00f1|00f3>".
  SimulatedCard &AddCard(const CardSettings &settings, std::string path = "");
  // Presents an interface that is no card of ours (or a quirky one).
  void AddInterface(InterfaceEntry entry);

  void ListInterfaces(const InterfaceClass &cls, std::vector<InterfaceEntry> *out) override;
  bool Owns(std::string_view path) const override;
  std::unique_ptr<DeviceFile> Open(std::string_view path, uint32_t *error) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Production: reads KVQUSB_SIMULATE and, when it asks for a card, registers a
// SimBus (and the trace) with the router. A bad setting presents no card.
void RegisterFromEnvironment(DeviceRouter &router, Clock &clock);

}  // namespace kvq::sim
