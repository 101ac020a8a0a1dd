#include "sim/simulated_card.h"

namespace kvq::sim {

const char *UsbFaultName(UsbFault fault) {
  switch (fault) {
    case UsbFault::kStall: return "stall";
    case UsbFault::kTimeout: return "timeout";
    case UsbFault::kShort: return "short";
    case UsbFault::kError: return "error";
    case UsbFault::kBabble: return "babble";
    case UsbFault::kGone: return "gone";
    case UsbFault::kGoneError: return "gone_error";
  }
  return "?";
}

void SimulatedCard::RegisterReply(uint16_t address, uint8_t *reply_byte, uint16_t *word,
                                  uint8_t *byte) {
  // A fixed scramble of the address: every address answers something
  // different from its neighbours, and the same thing every time.
  uint32_t a = address;
  *reply_byte = static_cast<uint8_t>((a ^ (a >> 8) ^ 0x5C) & 0xFF);
  *word = static_cast<uint16_t>((a * 40503u + 0x1234u) & 0xFFFF);
  *byte = static_cast<uint8_t>(((a >> 8) + a * 7u + 0x21u) & 0xFF);
}

}  // namespace kvq::sim
