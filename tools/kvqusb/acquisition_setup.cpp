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

// A second-generation card on a full-speed link cannot take the optimal set
// as it is (its packet of 512 samples exceeds the link's 511): unless told
// otherwise, use the link's largest packet and the buffer nearest below the
// optimal one that holds whole packets. On a high-speed link this changes
// nothing.
void FitPacketToLink(const AcquisitionRequest &request, CardRecord *card) {
  if (request.packet || card->PacketSize <= card->MaxPacketSize || card->MaxPacketSize == 0) {
    return;
  }
  card->PacketSize = card->MaxPacketSize;
  if (!request.buffer) card->BufferLength -= card->BufferLength % card->PacketSize;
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

int ProgramCard(const AcquisitionRequest &request, CardRecord *card) {
  const int generation = Generation(*card);
  if (request.stream_flags && generation == 1) {
    return Complain("--stream-flags applies to V2.x cards only; this is a V1.x card", kExitUsage);
  }
  if (generation == 1) {
    card->SamplingFrequency = request.rate.value_or(kDefaultRateV1);
    card->FrameLength = static_cast<uint16_t>(request.frame.value_or(1));
  }
  if (ResultCode result = KVQUSB_SetOptimalAcqParameters(card); result != ResOk) {
    return Fail(result);
  }
  if (generation == 2) {
    if (request.rate) card->SamplingFrequency = *request.rate;
    if (request.frame) card->FrameLength = static_cast<uint16_t>(*request.frame);
    if (request.stream_flags)
      card->Link.V2.StreamFlags = static_cast<uint8_t>(*request.stream_flags);
    FitPacketToLink(request, card);
  }
  if (request.packet) card->PacketSize = static_cast<uint16_t>(*request.packet);
  if (request.buffer) card->BufferLength = static_cast<uint32_t>(*request.buffer);
  if (ResultCode result = KVQUSB_SetParameters(card); result != ResOk) return Fail(result);
  return kExitOk;
}

}  // namespace kvqtool
