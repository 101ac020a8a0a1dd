/*
 * Decodes and range-checks a stream-programming packet against a card profile, whose rate rule
 * picks one of two byte layouts. A divided clock comes with a 16-bit divider and an explicit frame
 * length; otherwise a code byte gives the frequency and a flags byte the channels. Both layouts
 * then share the packet-size check.
 */
#include "protocol/stream_parameters.h"

#include "protocol/firmware_protocol.h"
#include "protocol/little_endian.h"

namespace kvq {

double MaxStreamWords(const CardProfile &profile) {
  if (profile.max_stream_rate > 0) return profile.max_stream_rate;
  // The smallest divider gives the highest rate; it counts only when the profile sets no explicit
  // ceiling.
  if (profile.rate.divided()) return profile.rate.base_clock_hz / profile.rate.min_divider;
  return profile.rate.max_hz;
}

std::optional<StreamParameters> DecodeSetParameters(const CardProfile &profile,
                                                    const uint8_t *packet, uint32_t size) {
  if (packet == nullptr || size < profile.set_parameters_length || packet[0] != PacketMarker ||
      packet[1] != CMD_SET_PARAMETERS) {
    return std::nullopt;
  }
  StreamParameters stream;
  if (profile.rate.divided()) {
    // The field holds 65536 minus the divider: 0xFF00 (65280) means 256, and 0 means 65536, so the
    // divider is never zero.
    const uint32_t divider = 65536u - LoadLe16(packet + 2);
    stream.frame = packet[4];
    stream.packet_bytes = LoadLe16(packet + 5);
    if (divider < profile.rate.min_divider || divider > profile.rate.max_divider) {
      return std::nullopt;
    }
    if (!kvqusb::frame_length_allowed(profile, stream.frame)) return std::nullopt;
    stream.words_num = static_cast<uint64_t>(profile.rate.base_clock_hz);
    stream.words_den = divider;
  } else {
    const uint8_t code = packet[2], flags = packet[3];
    stream.packet_bytes = LoadLe16(packet + 6);
    const double frequency = code * profile.rate.code_unit_hz;
    if (!kvqusb::rate_in_range(profile, frequency)) return std::nullopt;
    const double words = kvqusb::stream_rate(profile, frequency, flags);
    if (words > profile.max_stream_rate) return std::nullopt;
    stream.frame = flags & kStreamFlagTwoChannels ? 2 : 1;
    stream.words_num = static_cast<uint64_t>(words);
  }
  const uint32_t bytes = stream.packet_bytes;
  if (bytes == 0 || bytes % 2 != 0 || bytes > profile.max_packet_bytes) return std::nullopt;
  return stream;
}

}  // namespace kvq
