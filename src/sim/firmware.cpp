/*
 * Answers one command packet at a time: Handle checks marker and length, Execute acts on the
 * opcode, and the reply is built status byte first. Commands touch two kinds of state: the
 * programmed parameters and the stream, lost on a power cycle, and the card's identity, which is
 * altered through Change and survives one. New parameters reach the stream at its next start, and
 * the stop reply derives its packet count from the words sent.
 */
#include "sim/firmware.h"

#include <cstring>

#include "protocol/firmware_protocol.h"
#include "protocol/little_endian.h"
#include "protocol/stream_parameters.h"
#include "sim/simulated_card.h"

namespace kvq::sim {
namespace {

// The card's limits are its generation's profile; a CMD_SET_PARAMETERS
// packet is read as the driver reads it (protocol/stream_parameters.h).

// The status of a command that changes what the card keeps.
uint8_t Kept(bool changed) { return changed ? 0 : kStatusIoError; }

uint64_t BaseClock(const CardProfile &profile) {
  return static_cast<uint64_t>(profile.rate.base_clock_hz);
}

// A divided clock powers on at its slowest rate, a list at its first.
StreamConfig PowerOnConfig(int generation) {
  const CardProfile &profile = ProfileOf(generation);
  StreamConfig config;
  if (profile.rate.divided()) {
    // Kept as a fraction, so a divider that gives no whole number of Hz loses nothing to rounding.
    config.rate = {BaseClock(profile), profile.rate.max_divider};
  } else {
    config.rate = {static_cast<uint64_t>(profile.rate.rates[0]), 1};
  }
  return config;
}

}  // namespace

// `settings` is held by reference and must outlive the firmware. Its serial is in place before the
// state file is loaded over the identity.
Firmware::Firmware(const CardSettings &settings, Clock &clock)
    : settings_(settings),
      clock_(clock),
      config_(PowerOnConfig(settings.generation)),
      stream_(settings.pace) {
  identity_.serial = settings.serial;
  if (!settings.state_file.empty()) {
    state_usable_ = LoadCardState(settings.state_file, &identity_, &state_problem_);
  }
}

void Firmware::PowerCycle() {
  stream_.Reset();
  config_ = PowerOnConfig(settings_.generation);
}

bool Firmware::Change(const std::function<void(CardIdentity *)> &change) {
  if (settings_.state_file.empty()) {
    change(&identity_);
    return true;
  }
  // Set only in the constructor, so a file refused there stays refused, even after PowerCycle.
  if (!state_usable_) return false;
  std::string why;
  return UpdateCardState(settings_.state_file, change, &identity_, &why);
}

bool Firmware::Handle(const uint8_t *packet, uint32_t size, const int *forced, Reply *reply) {
  reply->size = 1;
  reply->bytes.fill(0);
  if (size < 2 || packet[0] != PacketMarker) {
    reply->bytes[0] = kStatusBadCommand;
    return true;
  }
  uint8_t opcode = packet[1];
  // A nonzero forced status returns before Execute, so the refused command changes nothing.
  if (forced && *forced != 0) {
    reply->bytes[0] = static_cast<uint8_t>(*forced);
    return opcode != CMD_START_STREAM;
  }
  // Execute indexes the packet without bounds checks, so only a packet of exactly the expected
  // length may reach it. An expected length of 0 means an unknown command (status 10); any other
  // mismatch is status 8.
  uint32_t expected = RequestLength(settings_.generation, opcode, packet, size);
  uint8_t status = 0;
  if (expected == 0) {
    status = kStatusBadCommand;
  } else if (size != expected) {
    status = kStatusBadParameter;
  } else {
    status = Execute(opcode, packet, size, reply);
  }
  if (status != 0) reply->size = 1;
  // `forced` can only point to 0 here, and it overrides the status Execute gave.
  reply->bytes[0] = forced ? static_cast<uint8_t>(*forced) : status;
  // The start answers nothing: the library never reads a reply for it.
  return opcode != CMD_START_STREAM;
}

uint8_t Firmware::Execute(uint8_t opcode, const uint8_t *packet, uint32_t size, Reply *reply) {
  uint8_t *data = reply->bytes.data() + 1;
  switch (opcode) {
    case CMD_CARD_INFO:
      data[0] = settings_.firmware_major;
      data[1] = settings_.firmware_minor;
      StoreLe32(data + 2, identity_.serial);
      reply->size = 7;
      return 0;
    case CMD_SET_SERIAL: {
      uint32_t serial = LoadLe32(packet + 2);
      return Kept(Change([serial](CardIdentity *id) { id->serial = serial; }));
    }
    case CMD_WRITE_PORT: {
      uint8_t value = packet[2];
      return Kept(Change([value](CardIdentity *id) { id->port_output = value; }));
    }
    case CMD_READ_PORT:
      data[0] = port_input_set_ ? port_input_ : identity_.port_output;
      reply->size = 2;
      return 0;
    case CMD_SET_PARAMETERS: return SetParameters(packet, size);
    case CMD_WRITE_EEPROM:
      return Kept(Change([packet](CardIdentity *id) {
        std::memcpy(id->eeprom.data(), packet + 2, kEepromAreaSize);
      }));
    case CMD_READ_EEPROM:
      std::memcpy(data, identity_.eeprom.data(), kEepromAreaSize);
      reply->size = 1 + kEepromAreaSize;
      return 0;
    case CMD_READ_REGISTERS: {
      uint16_t word = 0;
      SimulatedCard::RegisterReply(LoadLe16(packet + 2), &data[0], &word,
                                   &data[3]);
      data[1] = static_cast<uint8_t>(word & 0xFF);
      data[2] = static_cast<uint8_t>(word >> 8);
      reply->size = 5;
      return 0;
    }
    // config_ is left alone, so parameters programmed before CMD_PREPARE_START still apply at
    // CMD_START_STREAM.
    case CMD_PREPARE_START:
    case CMD_FINISH: stream_.Reset(); return 0;
    case CMD_START_STREAM:
      stream_.Start(clock_.NowMicros(), config_.rate, config_.frame, settings_);
      return 0;
    case CMD_STOP:
      // Stop comes before the count: in real-time pace WordsBy then ends at the stop time,
      // although StopCounters reads the clock again.
      stream_.Stop(clock_.NowMicros());
      StopCounters(reply);
      return 0;
    case CMD_WRITE_PORT_BLOCK:
      return Kept(Change([packet](CardIdentity *id) {
        id->port_blocks[packet[2]].assign(packet + 4, packet + 4 + packet[3]);
      }));
    default: return kStatusBadCommand;
  }
}

uint8_t Firmware::SetParameters(const uint8_t *packet, uint32_t size) {
  std::optional<StreamParameters> stream =
      DecodeSetParameters(ProfileOf(settings_.generation), packet, size);
  // Returns before config_ is touched, so a rejected packet leaves the earlier parameters in
  // force.
  if (!stream) return kStatusBadParameter;
  config_.rate = {stream->words_num, stream->words_den};
  config_.frame = stream->frame;
  config_.packet_bytes = stream->packet_bytes;
  return 0;
}

void Firmware::StopCounters(Reply *reply) const {
  // A word is two bytes: with 1024-byte packets, 1300 words sent give 1300 / 512 = 2, as a partial
  // packet is not counted.
  uint64_t packet_words = config_.packet_bytes / 2;
  uint64_t words = stream_.WordsSent(clock_.NowMicros());
  StoreLe32(reply->bytes.data() + 1, static_cast<uint32_t>(words / packet_words));  // packets sent
  StoreLe32(reply->bytes.data() + 5, 0);  // the card drops nothing
  reply->size = 9;
}

}  // namespace kvq::sim
