// What a CMD_SET_PARAMETERS packet programs into the card's stream: the
// words per second (all channels together), the words per frame and the
// bytes per card packet, read by the rules of the generation's profile. The
// firmware model checks a packet with it, and the driver learns the
// stream's rate from the packet it passes on, so that it can size its
// transfers.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/card_profile.h"

namespace kvq {

struct StreamParameters {
  // Words per second as a fraction, exact for both generations.
  uint64_t words_num = 0;
  uint64_t words_den = 1;
  uint32_t frame = 1;          // words per frame (channels)
  uint32_t packet_bytes = 0;   // bytes per card packet
  double words_per_second() const {
    return static_cast<double>(words_num) / static_cast<double>(words_den);
  }
};

// The stream a CMD_SET_PARAMETERS packet for a card of `profile` (marker and
// opcode included) programs; nullopt when the card refuses it (an unknown
// divider or frequency code, a frame or packet it cannot send, a stream
// above what the generation carries) or when it is no such packet.
std::optional<StreamParameters> DecodeSetParameters(const CardProfile &profile,
                                                    const uint8_t *packet, uint32_t size);

// The fastest stream a card of `profile` can be programmed for, in words
// per second.
double MaxStreamWords(const CardProfile &profile);

}  // namespace kvq
