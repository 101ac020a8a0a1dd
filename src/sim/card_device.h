// One simulated card on the bus, put together from its three parts: the
// card model (firmware, identity, ready rule, plugged in), its USB side (the
// in-process UsbTransport the user-space driver opens, the stream transfers,
// halts and USB faults) and its request-level test controls. The bus holds
// it; a test sees it as a SimulatedCard, whose every call one of the parts
// plays. The card knows no device-control request; the request taps of
// the bus (sim_bus) ask its controls before and after each.
#pragma once

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "driver/usb_transport.h"
#include "platform/clock.h"
#include "sim/card_controls.h"
#include "sim/card_log.h"
#include "sim/card_model.h"
#include "sim/card_usb.h"
#include "sim/simulated_card.h"

namespace kvq::sim {

class CardDevice : public SimulatedCard, public std::enable_shared_from_this<CardDevice> {
 public:
  CardDevice(const CardSettings &settings, std::string path, Clock &clock);
  ~CardDevice() override;

  // --- The bus's side ---
  bool present() const { return model_.plugged(); }
  uint64_t plug() const { return model_.plug(); }
  // The device opened and its interface claimed (its endpoints' halts
  // cleared), or null with *error when it is unplugged.
  std::unique_ptr<driver::UsbTransport> OpenTransport(uint32_t *error);
  // The request-level rules, for the bus's request taps. Before: 0 or the
  // error the request fails with, *limit the bytes it may report. After:
  // the answer as the rules change it. The idle word holds the plug whose
  // buffer reads need neither (CardModel::idle_word).
  uint32_t OpenFault(int pipe) { return controls_.OpenFault(pipe); }
  void Opened() { controls_.Opened(); }
  void Closed() { controls_.Closed(); }
  uint32_t BeforeRequest(uint64_t plug, int pipe, uint32_t code, const uint8_t *in,
                         uint32_t in_size, uint32_t *limit) {
    // The usual request: no log kept, no rule armed, the card present.
    if (!log_.on() && controls_.quiet() && model_.Alive(plug)) {
      *limit = std::numeric_limits<uint32_t>::max();
      return 0;
    }
    uint32_t error = controls_.CheckRequest(plug, pipe, code, in, in_size, limit);
    RulesChanged();  // a rule may have fired its last time
    return error;
  }
  void AfterRequest(uint32_t code, uint8_t *out, uint32_t out_size) {
    controls_.AfterRequest(code, out, out_size);
  }
  const uint64_t *idle_word() const { return model_.idle_word(); }

  // --- SimulatedCard ---
  const std::string &path() const override { return model_.path(); }
  const CardSettings &settings() const override { return model_.settings(); }
  void FailTransfer(int pipe, UsbFault fault, int times, int skip) override {
    usb_.FailTransfer(pipe, fault, times, skip);
  }
  void FailRequest(uint32_t code, uint32_t error, int times, int skip) override {
    controls_.FailRequest(code, error, times, skip);
    RulesChanged();
  }
  void FailOpen(const std::string &pipe, uint32_t error, int times, int skip) override {
    controls_.FailOpen(pipe, error, times, skip);
  }
  void ShortenReply(uint32_t code, uint32_t bytes, int times, int skip) override {
    controls_.ShortenReply(code, bytes, times, skip);
    RulesChanged();
  }
  void ForceStatus(uint8_t opcode, uint8_t status, int times) override {
    model_.ForceStatus(opcode, status, times);
  }
  void ReadyAtPoll(int poll) override { model_.ReadyAtPoll(poll); }
  void NeverReady() override { model_.NeverReady(); }
  void ReadyAfterMillis(uint32_t millis) override { model_.ReadyAfterMillis(millis); }
  void SetInfoWords(uint32_t word0, uint32_t word1) override {
    controls_.SetInfoWords(word0, word1);
  }
  void Unplug() override { usb_.Unplug(); }
  void Halt(int pipe) override { usb_.Halt(pipe); }
  void Replug() override { model_.Replug(); }
  const std::vector<Request> &requests() const override { return log_.requests(); }
  std::vector<std::vector<uint8_t>> commands() const override { return log_.commands(); }
  void ClearLog() override { log_.Clear(); }
  void EnableLog(bool on) override {
    log_.Enable(on);
    RulesChanged();
  }
  int open_handles() const override { return controls_.open_handles(); }
  bool streaming() const override { return model_.stream().flowing(); }
  double sample_rate() const override { return model_.config().rate.hz(); }
  uint32_t frame() const override { return model_.config().frame; }
  int ready_polls() const override { return model_.ready_polls(); }
  int transfers_waiting() const override { return usb_.transfers_waiting(); }
  int transfers(int pipe) const override { return usb_.transfers(pipe); }
  uint32_t serial() const override { return model_.serial(); }
  std::vector<uint8_t> eeprom() const override { return model_.eeprom(); }
  void set_eeprom(const std::vector<uint8_t> &bytes) override { model_.set_eeprom(bytes); }
  uint8_t data_port() const override { return model_.data_port(); }
  void set_port_input(uint8_t value) override { model_.set_port_input(value); }
  std::vector<uint8_t> port_block(uint8_t port) const override {
    return model_.port_block(port);
  }

 private:
  // The log or a request rule changed: whether the requests are quiet now.
  void RulesChanged() { model_.SetRequestsQuiet(!log_.on() && controls_.quiet()); }

  // What every buffer request reads comes first: the log's switch, the
  // controls' rules and the model's plug state.
  CardLog log_;
  CardControls controls_;
  CardModel model_;
  CardUsb usb_;
};

}  // namespace kvq::sim
