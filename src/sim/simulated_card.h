// The simulated card as a test sees it: its device, the faults a test
// injects, what reached it and its state.
//
// Tests hold a SimulatedCard to inject faults and to see what reached the
// card; production builds one from the KVQUSB_SIMULATE setting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/driver_interface.h"
#include "sim/card_settings.h"

namespace kvq::sim {

// What goes wrong with one USB transfer of the card.
//   kStall     the endpoint halts (until the driver clears it)
//   kTimeout   nothing moves until the transfer's timeout (on PIPE01: the
//              reply never comes)
//   kShort     fewer bytes: a command packet loses its last byte, a reply
//              its last byte, a stream transfer ends after half its packets
//   kError     a transfer error
//   kBabble    the card sends more than was asked for (overflow)
//   kGone      the card disappears during the transfer
//   kGoneError the card disappears during the transfer, which ends as a
//              plain transfer error, and nothing tells the driver it went
//              (a kernel fails transfers in flight at an unplug that way)
enum class UsbFault { kStall, kTimeout, kShort, kError, kBabble, kGone, kGoneError };
inline constexpr UsbFault kAllUsbFaults[] = {UsbFault::kStall, UsbFault::kTimeout,
                                            UsbFault::kShort, UsbFault::kError,
                                            UsbFault::kBabble, UsbFault::kGone,
                                            UsbFault::kGoneError};
const char *UsbFaultName(UsbFault fault);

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
  // FailTransfer with this pipe matches the transfers of every pipe.
  static constexpr int kAnyPipe = -1;

  virtual ~SimulatedCard() = default;

  // --- The device ---
  virtual const std::string &path() const = 0;  // its device-interface path
  virtual const CardSettings &settings() const = 0;

  // --- Fault injection. `times` < 0 means for ever. ---
  // On the USB: the next `times` transfers on `pipe` (0 = PIPE00 command
  // packets, 1 = PIPE01 replies, 2 = PIPE02 stream transfers, or kAnyPipe),
  // after `skip` have gone through, go wrong with `fault`.
  virtual void FailTransfer(int pipe, UsbFault fault, int times = 1, int skip = 0) = 0;
  // At the driver's requests, as the library makes them:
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
  // When IOCTL_GET_READY answers ready after the stream began: the driver's
  // own answer (its transfers are all waiting), held back until then.
  virtual void ReadyAtPoll(int poll) = 0;  // 1 = the first poll
  virtual void NeverReady() = 0;
  virtual void ReadyAfterMillis(uint32_t millis) = 0;
  // IOCTL_GET_INFO answers these words (InfoWord0, InfoWord1) instead of the
  // driver's version word and the link speed.
  virtual void SetInfoWords(uint32_t word0, uint32_t word1) = 0;
  // Unplugged: absent from enumeration, every open fails, every request on
  // an open handle fails with ERROR_DEVICE_NOT_CONNECTED, transfers in
  // flight end with "no device".
  virtual void Unplug() = 0;
  // The card's endpoint for `pipe` (0..2) is halted, as a program that met
  // a stall and ended before clearing it leaves it: a halt stays on the
  // card across opens until the host clears it or the card replugs.
  virtual void Halt(int pipe) = 0;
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
  // Stream transfers the driver has waiting on PIPE02.
  virtual int transfers_waiting() const = 0;
  // Transfers on `pipe` (0..2) whose outcome a FailTransfer rule decides, so
  // far: the count its `skip` goes by.
  virtual int transfers(int pipe) const = 0;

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

}  // namespace kvq::sim
