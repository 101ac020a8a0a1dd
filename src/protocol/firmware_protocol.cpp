#include "protocol/firmware_protocol.h"

namespace kvq {
namespace {

constexpr uint32_t kNoLength = 0xFFFFFFFF;  // longer than any packet

}  // namespace

uint32_t RequestLength(int generation, uint8_t opcode, const uint8_t *packet, uint32_t size) {
  switch (opcode) {
    case CMD_CARD_INFO:
    case CMD_READ_PORT:
    case CMD_READ_EEPROM:
    case CMD_PREPARE_START:
    case CMD_START_STREAM:
    case CMD_STOP:
    case CMD_FINISH: return 2;
    case CMD_SET_SERIAL: return 6;
    case CMD_WRITE_PORT: return 3;
    case CMD_SET_PARAMETERS:
      return ProfileOf(generation).set_parameters_length;
    case CMD_WRITE_EEPROM: return 2 + kEepromAreaSize;
    case CMD_READ_REGISTERS: return 4;
    case CMD_WRITE_PORT_BLOCK: {
      // No packet length fits a block of more than 32 bytes.
      if (size < 4 || packet[3] > kMaxPortBlock) return kNoLength;
      return 4u + packet[3];
    }
    default: return 0;
  }
}

}  // namespace kvq
