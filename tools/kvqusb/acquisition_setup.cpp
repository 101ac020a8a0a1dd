#include "acquisition_setup.h"

#include "card.h"
#include "numbers.h"

namespace kvqtool {
namespace {

// The widest ranges of the two generations together.
constexpr double kLowestRate = 1250;
constexpr double kHighestRate = 24000000;
constexpr uint64_t kLargestPacket = 512;
constexpr uint64_t kLargestBuffer = 2097152;
// What a first-generation card is asked for when the request names nothing.
constexpr double kDefaultRateV1 = 100000;

CLI::Validator FrameLengths() {
  return CLI::Validator(
      [](std::string &text) -> std::string {
        auto value = ParseUnsigned(text);
        if (value && (*value == 1 || *value == 2 || *value == 4)) return {};
        return "the frame length is 1, 2 or 4 samples, not '" + text + "'";
      },
      "1|2|4");
}

}  // namespace

void AddAcquisitionOptions(CLI::App &command, AcquisitionRequest *request) {
  AddReal(command, "--rate", &request->rate, kLowestRate, kHighestRate,
          "Sampling frequency in Hz (V1.x: 1250 to 500000, default 100000; V2.x: 6000000, "
          "12000000 or 24000000, default 6000000)");
  AddUnsigned(command, "--frame", &request->frame, 1, 4,
              "Samples per frame, that is channels: 1, 2 or 4 (V2.x: 1 or 2); default 1")
      ->check(FrameLengths());
  AddUnsigned(command, "--packet", &request->packet, 1, kLargestPacket,
              "Samples per USB packet (default: the card's optimal)");
  AddUnsigned(command, "--buffer", &request->buffer, 1, kLargestBuffer,
              "Samples per buffer (default: the card's optimal)");
  AddUnsigned(command, "--stream-flags", &request->stream_flags, 0, 0xFF,
              "V2.x stream flags byte (bit 2 halves the stream); default 0");
}

int ProgramCard(const AcquisitionRequest &request, kvqusb::Card *card) {
  const bool first_generation = card->generation() != kvqusb::Generation::v2;
  if (request.stream_flags && first_generation) {
    return Complain("--stream-flags applies to V2.x cards only; this is a V1.x card", kExitUsage);
  }
  kvqusb::Request set;
  // A first-generation card derives its optimal set from the rate and the
  // frame; a second-generation card's fixed set has both.
  if (first_generation) {
    set.sampling_frequency = request.rate.value_or(kDefaultRateV1);
    set.frame_length = static_cast<uint16_t>(request.frame.value_or(1));
  } else {
    set.sampling_frequency = request.rate;
    if (request.frame) set.frame_length = static_cast<uint16_t>(*request.frame);
    if (request.stream_flags) set.stream_flags = static_cast<uint8_t>(*request.stream_flags);
  }
  if (request.packet) set.packet_size = static_cast<uint16_t>(*request.packet);
  if (request.buffer) set.buffer_length = static_cast<uint32_t>(*request.buffer);
  std::error_code ec;
  card->configure(set, ec);
  return ec ? Fail(ec) : kExitOk;
}

}  // namespace kvqtool
