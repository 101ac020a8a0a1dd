/*
 * Turns the shared acquisition options into a programmed card in two stages. AddAcquisitionOptions
 * has the parser fill an AcquisitionRequest, where an unset field means the user said nothing, and
 * refuses values outside the widest ranges of the card generations. ProgramCard then needs the
 * finished request and an open card: it copies the request into a library request suited to the
 * card's profile and has the card configured. When that fails it explains the refusal, with
 * StreamTooBigAdvice working out alternatives for a stream over the limit; when it succeeds it
 * only warns about values that came out different.
 */
#include "acquisition_setup.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "card.h"
#include "numbers.h"

namespace kvqtool {
namespace {

// The widest ranges of the generations together (their card profiles).
constexpr double kLowestRate = kvqusb::lowest_rate();
constexpr double kHighestRate = kvqusb::highest_rate();
constexpr uint64_t kLargestPacket = kvqusb::largest_packet();
constexpr uint64_t kLargestBuffer = kvqusb::largest_buffer();
// The second generation's stream: the half-rate flag (bit 2) halves it, the
// two-channel flag (bit 3, set by the library for a frame of two) doubles
// it, and the card carries at most its profile's max_stream_rate.
constexpr uint32_t kHalvingFlag = kvqusb::kStreamFlagHalfRate;
constexpr uint32_t kFrameTwoFlag = kvqusb::kStreamFlagTwoChannels;

// The numeric range 1 to 4 given with --frame would let 3 through; this check closes that gap. An
// empty string tells CLI11 that the value is accepted, and text that is no number gets the same
// message as a wrong length.
CLI::Validator FrameLengths() {
  return CLI::Validator(
      [](std::string &text) -> std::string {
        auto value = ParseUnsigned(text);
        if (value && (*value == 1 || *value == 2 || *value == 4)) return {};
        return "the frame length is 1, 2 or 4 samples, not '" + text + "'";
      },
      "1|2|4");
}

// What would fit when the card refuses a stream as too big (code 19).
std::string StreamTooBigAdvice(const kvqusb::Parameters &p) {
  const kvqusb::CardProfile &profile = *kvqusb::profile_for(kvqusb::Generation::v2);
  const double kLargestStream = profile.max_stream_rate;
  const uint32_t flags = p.stream_flags;
  // The flags are a parameter so that the refused stream and each alternative go through the same
  // formula.
  const auto stream = [&profile](double rate, uint32_t with_flags) {
    return kvqusb::stream_rate(profile, rate, static_cast<uint8_t>(with_flags));
  };
  std::string advice = fmt::format(
      "the card streams at most {} samples/s, and {} Hz with a frame of {} and stream flags "
      "0x{:02x} would stream {}",
      kLargestStream, p.sampling_frequency, p.frame_length, flags,
      stream(p.sampling_frequency, flags));
  // Each entry changes one setting and keeps the others as requested, so any one of them is enough
  // by itself.
  std::vector<std::string> fits;
  if ((flags & kHalvingFlag) == 0 &&
      stream(p.sampling_frequency, flags | kHalvingFlag) <= kLargestStream) {
    // The two-channel bit counts in the calculation but is masked out of the text, because the
    // library sets it from the frame. Flags 0x08 become 0x0c for the test and are printed as 0x04.
    fits.push_back(fmt::format("--stream-flags 0x{:02x} (bit 2 halves the stream)",
                               (flags | kHalvingFlag) & ~kFrameTwoFlag));
  }
  // Testing before decrementing lets the unsigned index run down to 0 without wrapping: three
  // rates are visited as 2, 1, 0. The first fit is the largest only if the profile lists its rates
  // in ascending order.
  for (std::size_t i = profile.rate.rate_count; i-- > 0;) {
    const double rate = profile.rate.rates[i];
    if (stream(rate, flags) <= kLargestStream) {
      fits.push_back(fmt::format(
          "--rate {:g}M (the largest rate at this frame length and these flags)", rate / 1e6));
      break;
    }
  }
  // A frame of 1 has the two-channel bit clear, so the stream is worked out without it.
  if (p.frame_length == 2 && stream(p.sampling_frequency, flags & ~kFrameTwoFlag) <= kLargestStream) {
    fits.push_back("--frame 1");
  }
  if (!fits.empty()) {
    advice += "; what fits: ";
    for (size_t i = 0; i < fits.size(); ++i) advice += (i == 0 ? "" : ", or ") + fits[i];
  }
  return advice;
}

}  // namespace

// The options are given pointers to the fields of request, so it must stay alive and in place
// until parsing is over.
void AddAcquisitionOptions(CLI::App &command, AcquisitionRequest *request) {
  auto *rate = AddReal(
      command, "--rate", &request->rate, kLowestRate, kHighestRate,
      "Sampling frequency in Hz of all channels together, as the card counts it: 44100, 44.1k, "
      "12M (V1.x: 1250 to 500000, default 100000; its frames of N channels give each channel "
      "1/N of it. V2.x: 6M, 12M or 24M, default 6M, each channel's rate). The card takes its rate "
      "nearest this");
  // The lower bound is a quarter of the lowest total rate, because a frame of 4 shares that rate
  // among four channels: 1250 Hz in all is 312.5 Hz each.
  auto *channel_rate = AddReal(
      command, "--channel-rate", &request->channel_rate, kLowestRate / 4, kHighestRate,
      "Or the rate of each channel in Hz (with --frame 2 on a V1.x card, --channel-rate 24k is "
      "--rate 48k)");
  // ProgramCard counts on at most one of the two rates being set.
  rate->excludes(channel_rate);
  command.add_flag("--exact-rate", request->exact_rate,
                   "Refuse a rate the card cannot reach within 0.01 % (else: a warning, and the "
                   "nearest)");
  AddUnsigned(command, "--frame", &request->frame, 1, 4,
              "Samples per frame, that is channels: 1, 2 or 4 (V2.x: 1 or 2); default 1")
      ->check(FrameLengths());
  AddCount(command, "--packet", &request->packet, 1, kLargestPacket,
              "Samples per USB packet (default: the card's optimal)");
  AddCount(command, "--buffer", &request->buffer, 1, kLargestBuffer,
              "Samples per buffer (default: the card's optimal)");
  AddUnsigned(command, "--stream-flags", &request->stream_flags, 0, 0xFF,
              "V2.x stream flags byte (bit 2 halves the stream); default 0");
}

int ProgramCard(const AcquisitionRequest &request, kvqusb::Card *card) {
  const kvqusb::CardProfile *profile = kvqusb::profile_for(card->generation());
  // A generation without a profile is treated like the first entry of the table, so profile can be
  // dereferenced from here on.
  if (profile == nullptr) profile = &kvqusb::kCardProfiles[0];
  // Refused before anything is sent to the card, as a usage error.
  if (request.stream_flags && profile->stream_flag_bits == 0) {
    return Complain(fmt::format("--stream-flags applies to V2.x cards only; this is a {} card",
                                profile->name),
                    kExitUsage);
  }
  kvqusb::Request set;
  // A first-generation card derives its optimal set from the rate and the
  // frame; a second-generation card's fixed set has both.
  set.exact_rate = request.exact_rate;
  set.channel_rate = request.channel_rate;
  if (profile->optimal_derived) {
    // Here the rate and the frame must be settled even when the user gave neither, since the rest
    // is derived from them. The default rate stays out when a channel rate was given, or the
    // library would get two rates.
    if (!request.channel_rate) set.sampling_frequency = request.rate.value_or(profile->default_rate);
    set.frame_length = static_cast<uint16_t>(request.frame.value_or(1));
  } else {
    // Values not given stay unset, which leaves the card's fixed set in force for them.
    set.sampling_frequency = request.rate;
    if (request.frame) set.frame_length = static_cast<uint16_t>(*request.frame);
    if (request.stream_flags) set.stream_flags = static_cast<uint8_t>(*request.stream_flags);
  }
  // These narrowing casts, like the one for the stream flags, rely on the bounds checked while
  // parsing; a request filled in some other way must keep to them.
  if (request.packet) set.packet_size = static_cast<uint16_t>(*request.packet);
  if (request.buffer) set.buffer_length = static_cast<uint32_t>(*request.buffer);
  std::error_code ec;
  const kvqusb::Parameters programmed = card->configure(set, ec);
  if (ec) {
    Fail(ec);
    // Say what the card takes; for a stream too big, also what would fit.
    if (ec == kvqusb::errc::stream_too_big) {
      // Configure's result is used even though it failed: it describes the stream that was
      // refused.
      Complain(StreamTooBigAdvice(programmed), kExitFailure);
    } else if (std::string takes = card->refusal(ec); !takes.empty()) {
      Complain(takes, kExitFailure);
    }
    return kExitFailure;
  }
  if ((request.rate || request.channel_rate) && programmed.rate_deviates()) {
    // Said in the terms it was asked in.
    const double scale = request.channel_rate ? *request.channel_rate / programmed.requested_rate : 1;
    // The scale turns total rates back into channel rates. With --channel-rate 24k and a frame of
    // 2 on a V1.x card the requested rate is 48000, so the scale is 0.5 and both figures are
    // printed per channel.
    Complain(fmt::format("warning: the card samples at {} Hz{}, not {} Hz ({}): the rate nearest "
                         "the request (--exact-rate refuses instead)",
                         programmed.actual_frequency * scale,
                         request.channel_rate ? " per channel" : "",
                         programmed.requested_rate * scale,
                         kvqusb::detail::percent(programmed.rate_deviation())),
             kExitOk);
  }
  // Flags 0x04 with a frame of 2 come back as 0x0c and are reported; the card is programmed all
  // the same, so the status stays kExitOk.
  if (request.stream_flags && programmed.stream_flags != *request.stream_flags) {
    Complain(fmt::format("warning: stream flags 0x{:02x} became 0x{:02x}: bit 3 (0x08) is the "
                         "library's, set for a frame of 2 samples and clear for 1",
                         *request.stream_flags, programmed.stream_flags),
             kExitOk);
  }
  return kExitOk;
}

}  // namespace kvqtool
