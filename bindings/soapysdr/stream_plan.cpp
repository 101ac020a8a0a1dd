#include "stream_plan.h"

#include <algorithm>
#include <cmath>

namespace kvqsoapy {
namespace {

constexpr double kV1BaseClock = 10000000.0;
constexpr double kV1Lowest = 1250.0;
constexpr double kV1Highest = 500000.0;
constexpr uint32_t kV1MinDivider = 20;
constexpr uint32_t kV1MaxDivider = 8000;
constexpr double kV2Clocks[] = {6000000.0, 12000000.0, 24000000.0};
constexpr double kV2LargestStream = 12582912.0;
constexpr uint32_t kV2MinBuffer = 16384;
constexpr uint32_t kV2MaxBuffer = 2097152;
// The default buffer: this fraction of a second of the stream, so that a
// buffer lasts well beyond one of the driver's transfers.
constexpr double kBuffersPerSecond = 16.0;

double V2StreamRate(double clock, bool half, uint16_t frame_length) {
  return clock / (half ? 2 : 1) * frame_length;
}

std::vector<RateChoice> V2Choices(uint16_t frame_length) {
  std::vector<RateChoice> choices;
  for (double clock : kV2Clocks) {
    for (bool half : {false, true}) {
      const double stream = V2StreamRate(clock, half, frame_length);
      if (stream <= kV2LargestStream) {
        choices.push_back({clock, half, stream / frame_length});
      }
    }
  }
  return choices;
}

}  // namespace

std::vector<uint16_t> FrameLengths(kvqusb::Generation generation) {
  if (generation == kvqusb::Generation::v2) return {1, 2};
  return {1, 2, 4};
}

bool TakesFrameLength(kvqusb::Generation generation, uint16_t frame_length) {
  const auto lengths = FrameLengths(generation);
  return std::find(lengths.begin(), lengths.end(), frame_length) != lengths.end();
}

std::vector<double> ListedChannelRates(uint16_t frame_length) {
  std::vector<double> rates;
  for (const RateChoice &c : V2Choices(frame_length)) rates.push_back(c.channel_rate);
  std::sort(rates.begin(), rates.end());
  rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
  return rates;
}

RateRange ChannelRateRange(uint16_t frame_length) {
  return {kV1Lowest / frame_length, kV1Highest / frame_length};
}

RateChoice NearestChannelRate(kvqusb::Generation generation, uint16_t frame_length,
                              double requested, bool prefer_half) {
  if (generation != kvqusb::Generation::v2) {
    // The divider whose channel rate is nearest: one of the two whole
    // numbers around the exact quotient, within the card's dividers.
    const double exact = kV1BaseClock / (requested * frame_length);
    RateChoice best;
    double best_distance = INFINITY;
    for (double d : {std::floor(exact), std::ceil(exact)}) {
      const double divider =
          std::clamp(d, double{kV1MinDivider}, double{kV1MaxDivider});
      const double frequency = kV1BaseClock / divider;
      const double channel = frequency / frame_length;
      const double distance = std::fabs(channel - requested);
      if (distance < best_distance) {
        best_distance = distance;
        best = {frequency, false, channel};
      }
    }
    return best;
  }
  RateChoice best;
  double best_distance = INFINITY;
  for (const RateChoice &c : V2Choices(frame_length)) {
    const double distance = std::fabs(c.channel_rate - requested);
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
  kvqusb::Request request;
  request.sampling_frequency = rate.sampling_frequency;
  request.frame_length = frame_length;
  if (settings.packet_size != 0) request.packet_size = static_cast<uint16_t>(settings.packet_size);
  if (settings.buffer_length != 0) request.buffer_length = settings.buffer_length;
  if (generation != kvqusb::Generation::v2) return request;

  uint8_t flags = settings.stream_flags;
  flags = static_cast<uint8_t>(flags & ~(kvqusb::kStreamFlagHalfRate | kvqusb::kStreamFlagTwoChannels));
  if (rate.half_rate) flags = static_cast<uint8_t>(flags | kvqusb::kStreamFlagHalfRate);
  request.stream_flags = flags;
  request.stream_option1 = settings.stream_option1;
  request.stream_option2 = settings.stream_option2;
  if (settings.buffer_length == 0) {
    const uint32_t packet = settings.packet_size != 0 ? settings.packet_size : max_packet;
    if (packet != 0) {
      const double stream = V2StreamRate(rate.sampling_frequency, rate.half_rate, frame_length);
      const uint32_t lowest = (kV2MinBuffer + packet - 1) / packet * packet;
      const uint32_t highest = kV2MaxBuffer / packet * packet;
      const auto wanted = static_cast<uint32_t>(stream / kBuffersPerSecond) / packet * packet;
      request.buffer_length = std::clamp(wanted, lowest, highest);
    }
  }
  return request;
}

}  // namespace kvqsoapy
