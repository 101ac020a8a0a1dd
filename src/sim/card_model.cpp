/*
 * Hands command packets to the firmware, decides when the card counts as ready, and copies out
 * what the card keeps. Readiness rests on a begun flag, a begin time and a poll count: StreamBegun
 * restarts them, PowerOff drops the flag, and the chosen mode outlives both.
 */
#include "sim/card_model.h"

#include <algorithm>

#include "protocol/card_profile.h"

namespace kvq::sim {
namespace {

constexpr uint32_t kAnyOpcode = 0x100;  // matches no opcode: ForceStatus is per opcode

}  // namespace

CardModel::CardModel(const CardSettings &settings, std::string path, Clock &clock)
    : settings_(settings), path_(std::move(path)), clock_(clock), firmware_(settings_, clock) {}

void CardModel::PowerOff() {
  plugged_ = false;
  ++plug_;
  // plugged_ is already false here, so this stores kBusyWord; Replug later stores the new plug
  // number if requests are quiet.
  SetIdleWord();
  firmware_.PowerCycle();
  begun_ = false;
}

void CardModel::Command(const uint8_t *data, uint32_t length, Reply *reply) {
  std::optional<uint32_t> forced;
  // The opcode is the second byte, so a shorter packet uses up no forced status.
  if (length >= 2) forced = force_status_.Take(data[1], kAnyOpcode);
  int status = forced ? static_cast<int>(*forced) : 0;
  firmware_.Handle(data, length, forced ? &status : nullptr, reply);
}

void CardModel::ForceStatus(uint8_t opcode, uint8_t status, int times) {
  force_status_.Add(opcode, status, times, 0);
}

void CardModel::ReadyAtPoll(int poll) {
  ready_mode_ = ReadyMode::kAtPoll;
  ready_poll_ = poll;
}

void CardModel::NeverReady() { ready_mode_ = ReadyMode::kNever; }

void CardModel::ReadyAfterMillis(uint32_t millis) {
  ready_mode_ = ReadyMode::kAfterMillis;
  ready_millis_ = millis;
}

void CardModel::StreamBegun() {
  begun_ = true;
  begun_at_ = clock_.NowMicros();
  polls_ = 0;
}

bool CardModel::Ready() const {
  if (!ProfileOf(settings_.generation).has_ready_query) return true;
  if (!begun_) return false;
  switch (ready_mode_) {
    case ReadyMode::kNever: return false;
    case ReadyMode::kAtPoll: return polls_ >= ready_poll_;
    case ReadyMode::kAfterMillis:
      // With the default of 50 ms this turns true 50000 microseconds after StreamBegun.
      return clock_.NowMicros() - begun_at_ >= uint64_t{ready_millis_} * 1000;
  }
  return false;
}

std::vector<uint8_t> CardModel::eeprom() const {
  const auto &area = firmware_.identity().eeprom;
  return {area.begin(), area.end()};
}

void CardModel::set_eeprom(const std::vector<uint8_t> &bytes) {
  firmware_.Change([&bytes](CardIdentity *id) {
    // Erased first, so 10 given bytes leave the other 22 at 0xFF; 40 are cut to 32.
    id->eeprom.fill(0xFF);
    std::copy_n(bytes.begin(), std::min(bytes.size(), id->eeprom.size()), id->eeprom.begin());
  });
}

std::vector<uint8_t> CardModel::port_block(uint8_t port) const {
  const auto &blocks = firmware_.identity().port_blocks;
  auto it = blocks.find(port);
  return it == blocks.end() ? std::vector<uint8_t>{} : it->second;
}

}  // namespace kvq::sim
