// One simulated card: its driver's side of every device-control request on
// the three pipes, and the firmware behind PIPE00 and PIPE01.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/device_bus.h"
#include "sim/fault_rules.h"
#include "sim/firmware.h"
#include "sim/simulated_card.h"
#include "sim/stream_ring.h"

namespace kvq::sim {

inline constexpr uint32_t kErrorInvalidFunction = 1;  // ERROR_INVALID_FUNCTION
inline constexpr uint32_t kDriverVersion = 0x00010000;
inline constexpr uint32_t kDefaultReadyMillis = 50;
inline constexpr int kDevicePath = -1;  // a handle on the device path, not a pipe

class CardDevice : public SimulatedCard, public std::enable_shared_from_this<CardDevice> {
 public:
  CardDevice(const CardSettings &settings, std::string path, Clock &clock);

  // The bus's side.
  bool present() const { return plugged_; }
  std::unique_ptr<DeviceFile> Open(int pipe, uint32_t *error);
  uint32_t Control(int pipe, uint64_t plug, uint32_t code, const void *in, uint32_t in_size,
                   void *out, uint32_t out_size, uint32_t *returned);
  void Closed(int pipe);

  // SimulatedCard.
  const std::string &path() const override { return path_; }
  const CardSettings &settings() const override { return settings_; }
  void FailRequest(uint32_t code, uint32_t error, int times, int skip) override;
  void FailOpen(const std::string &pipe, uint32_t error, int times, int skip) override;
  void ShortenReply(uint32_t code, uint32_t bytes, int times, int skip) override;
  void ForceStatus(uint8_t opcode, uint8_t status, int times) override;
  void ReadyAtPoll(int poll) override;
  void NeverReady() override;
  void ReadyAfterMillis(uint32_t millis) override;
  void SetInfoWords(uint32_t word0, uint32_t word1) override;
  void Unplug() override;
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
  uint32_t serial() const override { return firmware_.identity().serial; }
  std::vector<uint8_t> eeprom() const override;
  void set_eeprom(const std::vector<uint8_t> &bytes) override;
  uint8_t data_port() const override { return firmware_.identity().port_output; }
  void set_port_input(uint8_t value) override { firmware_.set_port_input(value); }
  std::vector<uint8_t> port_block(uint8_t port) const override;

 private:
  enum class ReadyMode { kAfterMillis, kAtPoll, kNever };
  // What a request leaves in the caller's output, and the count it reports.
  struct Answer {
    uint8_t bytes[64];
    uint32_t written = 0;
    uint32_t reported = 0;
  };

  uint32_t Dispatch(uint32_t code, const uint8_t *in, uint32_t in_size, uint32_t out_size,
                    Answer *answer);
  uint32_t WriteCommand(const uint8_t *in, uint32_t in_size, Answer *answer);
  uint32_t ReadReply(uint32_t out_size, Answer *answer);
  uint32_t GetReady(const uint8_t *in, Answer *answer);
  bool Ready() const;
  void Log(int pipe, uint32_t code, const uint8_t *in, uint32_t in_size);

  CardSettings settings_;
  std::string path_;
  Clock &clock_;
  Firmware firmware_;
  StreamRing ring_;
  std::deque<Reply> replies_;

  FaultRules<uint32_t> fail_request_;
  FaultRules<uint32_t> shorten_;
  FaultRules<std::string> fail_open_;
  FaultRules<uint32_t> force_status_;

  ReadyMode ready_mode_ = ReadyMode::kAfterMillis;
  uint32_t ready_millis_ = kDefaultReadyMillis;
  int ready_poll_ = 1;
  int polls_ = 0;
  uint64_t begun_at_ = 0;
  uint32_t info_words_[2];

  bool plugged_ = true;
  uint64_t plug_ = 0;  // bumped by Unplug: handles of an earlier plug are dead
  int open_handles_ = 0;
  int stream_handles_ = 0;

  bool logging_ = true;
  std::vector<Request> requests_;
  std::vector<std::vector<uint8_t>> commands_;
};

}  // namespace kvq::sim
