// The command-packet protocol spoken with the card's firmware over PIPE00 and
// PIPE01: byte 0 the marker (the reply's status), byte 1 the opcode.
#pragma once

#include <cstdint>

#include "protocol/card_profile.h"

namespace kvq {

inline constexpr uint8_t PacketMarker = 0x5A;

enum Opcode : uint8_t {
  CMD_CARD_INFO = 1,
  CMD_SET_SERIAL = 2,
  CMD_WRITE_PORT = 3,
  CMD_READ_PORT = 4,
  CMD_SET_PARAMETERS = 5,
  CMD_WRITE_EEPROM = 6,
  CMD_READ_EEPROM = 7,
  CMD_READ_REGISTERS = 8,
  CMD_PREPARE_START = 9,
  CMD_START_STREAM = 10,
  CMD_STOP = 11,
  CMD_FINISH = 12,
  CMD_WRITE_PORT_BLOCK = 13,
};

// Bits of the second generation's stream-flags byte (the record's
// StreamFlags, sent in CMD_SET_PARAMETERS) that the library and the card act
// on; the card keeps the other bits to itself. Part of the card profile.
using kvqusb::kStreamFlagHalfRate;
using kvqusb::kStreamFlagTwoChannels;

// Request lengths, marker and opcode included. Every request begins with
// the marker and the opcode; RequestLength below gives each command's whole
// length.
inline constexpr uint32_t kCommandHeaderSize = 2;
inline constexpr uint32_t kSetParametersLengthV1 = kCardProfiles[0].set_parameters_length;
inline constexpr uint32_t kSetParametersLengthV2 = kCardProfiles[1].set_parameters_length;
inline constexpr uint32_t kEepromAreaSize = 32;
inline constexpr uint32_t kMaxPortBlock = 32;

// Data bytes after the status byte in the replies whose data the library
// reads.
inline constexpr uint32_t kCardInfoDataBytes = 6;   // major, minor, serial
inline constexpr uint32_t kRegisterDataBytes = 4;   // address byte, word, byte
inline constexpr uint32_t kPortDataBytes = 1;
inline constexpr uint32_t kStopDataBytes = 8;       // two counters

// The length a request with `opcode` must have (its data bytes included for
// CMD_WRITE_PORT_BLOCK), or 0 for an opcode the firmware does not know;
// `generation` is 1 or 2.
uint32_t RequestLength(int generation, uint8_t opcode, const uint8_t *packet, uint32_t size);

}  // namespace kvq
