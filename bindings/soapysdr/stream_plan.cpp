/*
 * Turns a channel rate, a frame length and the module's settings into the parameter set a card is
 * configured with. Each public function starts from its generation's profile and branches on
 * whether that profile divides a clock or lists rates. NearestChannelRate yields the RateChoice
 * that PlanRequest then takes, and both must get the same generation and frame length for the
 * buffer size to match the stream. Nothing is kept between calls.
 */
#include "stream_plan.h"

#include <algorithm>
#include <cmath>

namespace kvqsoapy {
namespace {

// The default buffer: this fraction of a second of the stream, so that a
// buffer lasts well beyond one of the driver's transfers.
constexpr double kBuffersPerSecond = 16.0;

// A generation without a profile gets the first one in the table, so callers always have a valid
// reference.
const kvqusb::CardProfile &ProfileOf(kvqusb::Generation generation) {
  const kvqusb::CardProfile *p = kvqusb::profile_for(generation);
  return p != nullptr ? *p : kvqusb::kCardProfiles.front();
}

uint8_t FlagsFor(bool half, uint16_t frame_length) {
  uint8_t flags = half ? kvqusb::kStreamFlagHalfRate : 0;
  if (frame_length == 2) flags = static_cast<uint8_t>(flags | kvqusb::kStreamFlagTwoChannels);
  return flags;
}

// Every rate a listed-rate generation gives a frame, with and without the
// half-rate bit, that its stream carries.
std::vector<RateChoice> ListedChoices(const kvqusb::CardProfile &p, uint16_t frame_length) {
  std::vector<RateChoice> choices;
  const bool halves = (p.stream_flag_bits & kvqusb::kStreamFlagHalfRate) != 0;
  // Choices come out in table order, full rate before half. NearestChannelRate relies on that
  // order to settle ties.
  for (std::size_t i = 0; i < p.rate.rate_count; ++i) {
    for (bool half : {false, true}) {
      if (half && !halves) continue;
      const double stream =
          kvqusb::stream_rate(p, p.rate.rates[i], FlagsFor(half, frame_length));
      // The fit is judged with the high-speed packet size, whatever link the card is on.
      if (kvqusb::stream_fits(p, stream, p.max_packet_high_speed, true)) {
        choices.push_back({p.rate.rates[i], half, stream / frame_length});
      }
    }
  }
  return choices;
}

}  // namespace

std::vector<uint16_t> FrameLengths(kvqusb::Generation generation) {
  const kvqusb::CardProfile &p = ProfileOf(generation);
  return {p.frame_lengths.begin(), p.frame_lengths.begin() + static_cast<long>(p.frame_count)};
}

bool TakesFrameLength(kvqusb::Generation generation, uint16_t frame_length) {
  return kvqusb::frame_length_allowed(ProfileOf(generation), frame_length);
}

bool ListsRates(kvqusb::Generation generation) { return !ProfileOf(generation).rate.divided(); }

std::vector<double> ListedChannelRates(kvqusb::Generation generation, uint16_t frame_length) {
  std::vector<double> rates;
  for (const RateChoice &c : ListedChoices(ProfileOf(generation), frame_length)) {
    rates.push_back(c.channel_rate);
  }
  // std::unique drops only adjacent equals, so the sort must come first. On one channel, 12 MHz at
  // full rate and 24 MHz halved both give 12e6, which is listed once.
  std::sort(rates.begin(), rates.end());
  rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
  return rates;
}

RateRange ChannelRateRange(kvqusb::Generation generation, uint16_t frame_length) {
  const kvqusb::CardProfile &p = ProfileOf(generation);
  return {p.rate.min_hz / frame_length, p.rate.max_hz / frame_length};
}

double DefaultChannelRate(kvqusb::Generation generation, uint16_t frame_length) {
  const kvqusb::CardProfile &p = ProfileOf(generation);
  // A divided clock samples its channels in turn; a listed rate is each
  // channel's.
  return p.rate.divided() ? p.default_rate / frame_length : p.default_rate;
}

RateChoice NearestChannelRate(kvqusb::Generation generation, uint16_t frame_length,
                              double requested, bool prefer_half) {
  const kvqusb::CardProfile &p = ProfileOf(generation);
  if (p.rate.divided()) {
    // The card's frequency is every channel's together: the divider nearest
    // the request for all of them, within the card's range.
    const double total =
        std::clamp(requested * frame_length, p.rate.min_hz, p.rate.max_hz);
    const kvqusb::NearestRate n = kvqusb::nearest_rate(p, total);
    return {n.send, false, n.achieved / frame_length};
  }
  // Stays all zeros if no listed rate fits the frame length.
  RateChoice best;
  double best_distance = INFINITY;
  for (const RateChoice &c : ListedChoices(p, frame_length)) {
    const double distance = std::fabs(c.channel_rate - requested);
    // On a tie the earlier choice stays unless only the newcomer has the preferred bit. Asked for
    // 12e6 with prefer_half, 24 MHz halved replaces 12 MHz.
    const bool better = distance < best_distance ||
                        (distance == best_distance && c.half_rate == prefer_half &&
                         best.half_rate != prefer_half);
    if (better) {
      best_distance = distance;
      best = c;
    }
  }
  return best;
}

kvqusb::Request PlanRequest(kvqusb::Generation generation, const RateChoice &rate,
                            uint16_t frame_length, const StreamSettings &settings,
                            uint16_t max_packet) {
  const kvqusb::CardProfile &p = ProfileOf(generation);
  kvqusb::Request request;
  request.sampling_frequency = rate.sampling_frequency;
  request.frame_length = frame_length;
  // A zero setting leaves the field unset.
  if (settings.packet_size != 0) request.packet_size = static_cast<uint16_t>(settings.packet_size);
  if (settings.buffer_length != 0) request.buffer_length = settings.buffer_length;
  // Without stream flag bits, the option bytes and the default buffer length stay unset too.
  if (p.stream_flag_bits == 0) return request;

  // The rate's bit and the frame's are ours; the rest of the byte is the
  // user's setting.
  uint8_t flags = static_cast<uint8_t>(
      settings.stream_flags & ~(kvqusb::kStreamFlagHalfRate | kvqusb::kStreamFlagTwoChannels));
  // The 1 keeps the two-channel bit out of the request, which states the frame length in its own
  // field. The stream rate below needs the real length, since a frame of two doubles it.
  flags = static_cast<uint8_t>(flags | FlagsFor(rate.half_rate, 1));
  request.stream_flags = flags;
  request.stream_option1 = settings.stream_option1;
  request.stream_option2 = settings.stream_option2;
  if (settings.buffer_length == 0) {
    const uint32_t packet = settings.packet_size != 0 ? settings.packet_size : max_packet;
    // With no packet size known there is nothing to round to, so the buffer length stays unset.
    if (packet != 0) {
      const double stream =
          kvqusb::stream_rate(p, rate.sampling_frequency, FlagsFor(rate.half_rate, frame_length));
      // Rounded up, since rounding down could fall below the minimum: 16384 with packets of 511
      // becomes 16863, not 16352.
      const uint32_t lowest = (p.min_buffer + packet - 1) / packet * packet;
      const uint32_t highest = p.max_buffer / packet * packet;
      // At 6e6 samples/s and packets of 512, 375000 rounds down to 374784.
      const auto wanted = static_cast<uint32_t>(stream / kBuffersPerSecond) / packet * packet;
      // Both bounds are whole packets, so clamping keeps the length a multiple of the packet.
      request.buffer_length = std::clamp(wanted, lowest, highest);
    }
  }
  return request;
}

}  // namespace kvqsoapy
