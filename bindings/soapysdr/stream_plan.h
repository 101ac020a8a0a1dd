// What the card is asked for, from what a SoapySDR program asks: a rate per
// channel for a number of channels, and the module's settings. The card's
// rules are its generation's profile (kvqusb_profile.hpp).
//
// SoapySDR programs mean a channel's own rate. A V1.x card samples its
// channels in turn at one frequency (10 MHz divided by a whole number), so a
// channel gets that frequency divided by the frame length. A V2.x card runs
// at 6, 12 or 24 MHz; its half-rate bit halves the stream, a frame of two
// doubles it, and the card carries at most 12,582,912 samples/s in all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kvqusb.hpp"

namespace kvqsoapy {

// The rate part of a parameter set.
struct RateChoice {
  double sampling_frequency = 0;  // what the card is told, Hz
  bool half_rate = false;         // V2.x: the half-rate stream bit
  double channel_rate = 0;        // what each channel delivers, samples/s
};

// The frame lengths (channel counts) a generation takes.
std::vector<uint16_t> FrameLengths(kvqusb::Generation generation);
bool TakesFrameLength(kvqusb::Generation generation, uint16_t frame_length);

// Whether the generation's rates are a list (V2.x) rather than a range.
bool ListsRates(kvqusb::Generation generation);
// A listed-rate card: every channel rate its clocks and the half-rate bit
// give for this frame length, ascending, each once.
std::vector<double> ListedChannelRates(kvqusb::Generation generation, uint16_t frame_length);
// The lowest and highest channel rates for this frame length.
struct RateRange {
  double lowest = 0;
  double highest = 0;
};
RateRange ChannelRateRange(kvqusb::Generation generation, uint16_t frame_length);
// What a channel gets when the program asks for no rate: the rate the tool
// and the bindings take by default.
double DefaultChannelRate(kvqusb::Generation generation, uint16_t frame_length);

// The achievable channel rate nearest `requested` (a V1.x card: the nearest
// divider; a V2.x card: the nearest listed rate, on a tie the choice whose
// half-rate bit is `prefer_half`, then the lower clock).
RateChoice NearestChannelRate(kvqusb::Generation generation, uint16_t frame_length,
                              double requested, bool prefer_half);

// The module's settings for the parameter set.
struct StreamSettings {
  uint32_t packet_size = 0;    // 0: the card's optimal (V2.x: the link's largest)
  uint32_t buffer_length = 0;  // 0: about a sixteenth of a second of stream
  uint8_t stream_flags = 0;    // V2.x: the option byte (bits 2 and 3 are the rate's)
  uint8_t stream_option1 = 0;  // V2.x
  uint8_t stream_option2 = 0;  // V2.x
};

// The parameter set to configure the card with, for a rate choice, a frame
// length and the settings. `max_packet` is the link's largest packet.
kvqusb::Request PlanRequest(kvqusb::Generation generation, const RateChoice &rate,
                            uint16_t frame_length, const StreamSettings &settings,
                            uint16_t max_packet);

}  // namespace kvqsoapy
