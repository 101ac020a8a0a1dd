// One simulated card as a USB device: the firmware behind PIPE00 (command
// packets in) and PIPE01 (replies out), and the sample stream on PIPE02, as
// an in-process UsbTransport that the user-space driver opens like a real
// card. The card knows no device-control request; the bus's files (sim_bus)
// keep the request-level test rules and the request log.
#pragma once

#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/usb_transport.h"
#include "kvqusb.h"
#include "platform/clock.h"
#include "sim/fault_rules.h"
#include "sim/firmware.h"
#include "sim/simulated_card.h"

namespace kvq::sim {

// The simulated card's driver version word, IOCTL_GET_INFO's word 0 and the
// record's DriverInfo: a value of its own, which no real card's driver
// reports, so that the simulation is recognisable.
inline constexpr uint32_t kDriverVersion = KVQUSB_SIMULATED_DRIVER_INFO;
inline constexpr uint32_t kDefaultReadyMillis = 50;

// Its endpoints: PIPE00, PIPE01, PIPE02 in descriptor order.
inline constexpr uint8_t kCommandEndpoint = 0x01;
inline constexpr uint8_t kReplyEndpoint = 0x81;
inline constexpr uint8_t kStreamEndpoint = 0x82;

class StreamTransfer;

class CardDevice : public SimulatedCard, public std::enable_shared_from_this<CardDevice> {
 public:
  CardDevice(const CardSettings &settings, std::string path, Clock &clock);
  ~CardDevice() override;

  // --- The bus's side ---
  bool present() const { return plugged_; }
  uint64_t plug() const { return plug_; }
  // The device opened and its interface claimed (its endpoints' halts
  // cleared), or null with *error when it is unplugged.
  std::unique_ptr<driver::UsbTransport> OpenTransport(uint32_t *error);
  // The request-level rules, for the bus's files. Before: 0 or the error
  // the request fails with, *limit the bytes it may report. After: the
  // answer as the rules change it.
  uint32_t OpenFault(int pipe);
  void Opened() { ++open_handles_; }
  void Closed() { --open_handles_; }
  uint32_t BeforeRequest(uint64_t plug, int pipe, uint32_t code, const uint8_t *in,
                         uint32_t in_size, uint32_t *limit) {
    // The usual request: no log kept, no rule armed, the card present.
    if (!logging_ && fail_request_.empty() && shorten_.empty() && Alive(plug)) {
      *limit = std::numeric_limits<uint32_t>::max();
      return 0;
    }
    return CheckRequest(plug, pipe, code, in, in_size, limit);
  }
  void AfterRequest(uint32_t code, uint8_t *out, uint32_t out_size);

  // --- The USB side (the transport's) ---
  driver::TransferResult CommandOut(uint64_t plug, const uint8_t *data, uint32_t length,
                                    uint32_t timeout_ms);
  driver::TransferResult ReplyIn(uint64_t plug, uint8_t *data, uint32_t length,
                                 uint32_t timeout_ms);
  driver::TransferStatus Status(uint64_t plug) const;
  driver::TransferStatus ClearHalt(uint64_t plug, uint8_t endpoint);
  driver::TransferStatus Submit(StreamTransfer *transfer);
  void Cancel(StreamTransfer *transfer);
  void Forget(StreamTransfer *transfer);
  void SetGoneListener(uint64_t plug, driver::GoneListener *listener);
  // The driver waits: what is due runs (the driver's lock held); in
  // real-time pace the card's time moves on to the next completion or the
  // deadline, with the lock released.
  void Wait(std::unique_lock<std::mutex> &lock, uint64_t deadline_micros);
  Clock &clock() { return clock_; }
  const driver::UsbDescription &description() const { return description_; }

  // --- SimulatedCard ---
  const std::string &path() const override { return path_; }
  const CardSettings &settings() const override { return settings_; }
  void FailTransfer(int pipe, UsbFault fault, int times, int skip) override;
  void FailRequest(uint32_t code, uint32_t error, int times, int skip) override;
  void FailOpen(const std::string &pipe, uint32_t error, int times, int skip) override;
  void ShortenReply(uint32_t code, uint32_t bytes, int times, int skip) override;
  void ForceStatus(uint8_t opcode, uint8_t status, int times) override;
  void ReadyAtPoll(int poll) override;
  void NeverReady() override;
  void ReadyAfterMillis(uint32_t millis) override;
  void SetInfoWords(uint32_t word0, uint32_t word1) override;
  void Unplug() override;
  void Halt(int pipe) override { halted_[pipe] = true; }
  void Replug() override;
  const std::vector<Request> &requests() const override { return requests_; }
  std::vector<std::vector<uint8_t>> commands() const override { return commands_; }
  void ClearLog() override;
  void EnableLog(bool on) override { logging_ = on; }
  int open_handles() const override { return open_handles_; }
  bool streaming() const override { return firmware_.stream().flowing(); }
  double sample_rate() const override { return firmware_.config().rate.hz(); }
  uint32_t frame() const override { return firmware_.config().frame; }
  int ready_polls() const override { return polls_; }
  int transfers_waiting() const override { return static_cast<int>(queue_.size()); }
  int transfers(int pipe) const override { return transfers_[pipe]; }
  uint32_t serial() const override { return firmware_.identity().serial; }
  std::vector<uint8_t> eeprom() const override;
  void set_eeprom(const std::vector<uint8_t> &bytes) override;
  uint8_t data_port() const override { return firmware_.identity().port_output; }
  void set_port_input(uint8_t value) override { firmware_.set_port_input(value); }
  std::vector<uint8_t> port_block(uint8_t port) const override;

 private:
  enum class ReadyMode { kAfterMillis, kAtPoll, kNever };

  bool Alive(uint64_t plug) const { return plugged_ && plug == plug_; }
  // BeforeRequest when the log or a rule has a say.
  uint32_t CheckRequest(uint64_t plug, int pipe, uint32_t code, const uint8_t *in,
                        uint32_t in_size, uint32_t *limit);
  // The card vanishes (a test's unplug, or a fault during a transfer); the
  // driver's gone listener hears of it when `tell`.
  void Vanish(bool tell = true);
  // The card's programmed packet in words, and `words` cut to whole packets.
  uint64_t PacketWords() const;
  // The words `transfer` takes when it completes.
  uint64_t WordsFor(const StreamTransfer &transfer) const;
  uint64_t WholePackets(uint64_t words) const;
  // Sleeps on the card's clock with the driver's lock released.
  void Sleep(std::unique_lock<std::mutex> &lock, uint64_t micros);
  std::optional<UsbFault> TakeFault(int pipe) {
    ++transfers_[pipe];
    if (usb_faults_.empty()) return std::nullopt;
    return TakeArmedFault(pipe);
  }
  std::optional<UsbFault> TakeArmedFault(int pipe);
  // Completes the next transfer that is due; false when none is.
  bool CompleteNext(bool free_step);
  bool Ready() const;
  void Log(int pipe, uint32_t code, const uint8_t *in, uint32_t in_size);

  // What every buffer request reads, kept together at the front.
  bool plugged_ = true;
  bool logging_ = true;
  bool look_back_ = false;  // a transfer may be cancelled or of an earlier plug
  bool halted_[3] = {};
  uint64_t plug_ = 0;  // bumped by Unplug: transports of an earlier plug are dead
  uint64_t sent_words_ = 0;  // the next word of the stream the card sends
  // PIPE02: the driver's transfers (a few), in the order it submitted them.
  std::vector<StreamTransfer *> queue_;
  FaultRules<int> usb_faults_;
  FaultRules<uint32_t> fail_request_;
  FaultRules<uint32_t> shorten_;

  CardSettings settings_;
  std::string path_;
  Clock &clock_;
  Firmware firmware_;
  driver::UsbDescription description_;

  // PIPE01: the answer to the newest command only.
  bool reply_waiting_ = false;
  Reply reply_;
  int transfers_[3] = {};  // per pipe, as TakeFault counts them

  FaultRules<std::string> fail_open_;
  FaultRules<uint32_t> force_status_;

  ReadyMode ready_mode_ = ReadyMode::kAfterMillis;
  uint32_t ready_millis_ = kDefaultReadyMillis;
  int ready_poll_ = 1;
  int polls_ = 0;
  bool begun_ = false;
  uint64_t begun_at_ = 0;
  bool info_override_ = false;
  uint32_t info_words_[2] = {};

  driver::GoneListener *gone_listener_ = nullptr;
  int open_handles_ = 0;

  std::vector<Request> requests_;
  std::vector<std::vector<uint8_t>> commands_;
};

}  // namespace kvq::sim
