// KVQUSB_SetOptimalAcqParameters: a parameter set that KVQUSB_SetParameters
// accepts. It only computes; nothing reaches the card.
#include "acquisition/optimal_parameters.h"

#include <cmath>
#include <cstdint>

#include "acquisition/parameters.h"

namespace kvq {
namespace {

// Full speed's packet rate: a set that meets it meets the high-speed bound too.
constexpr double kPacketsPerSecond = 999.0;
constexpr uint32_t kPacketsPerBuffer = 62;

constexpr double kSecondGenerationFrequency = 6000000.0;
constexpr uint16_t kSecondGenerationPacketSize = 512;
constexpr uint32_t kSecondGenerationBufferLength = 0x100000;

// The record is byte-packed: its fields are written by value, one by one.
void WriteSecondGenerationSet(CardRecord *record) {
  record->SamplingFrequency = kSecondGenerationFrequency;
  record->ActualFrequency = kSecondGenerationFrequency;
  record->FrameLength = 1;
  record->PacketSize = kSecondGenerationPacketSize;
  record->BufferLength = kSecondGenerationBufferLength;
  record->Link.V2.StreamFlags = 0;
  record->Link.V2.StreamOption1 = 0;
  record->Link.V2.StreamOption2 = 0;
  record->BufferRate = kSecondGenerationFrequency / kSecondGenerationBufferLength;
}

ResultCode SetFirstGeneration(CardRecord *record) {
  const double requested = record->SamplingFrequency;
  if (!InFirstGenerationRange(requested)) return ResBadFrequency;
  const uint16_t frame_length = record->FrameLength;
  if (frame_length != 1 && frame_length != 2 && frame_length != 4) return ResBadFrameLength;

  // SamplingFrequency keeps the request, so that KVQUSB_SetParameters derives
  // the same divider from it again.
  const double actual = kBaseClockHz / ClockDivider(requested);
  record->ActualFrequency = actual;
  // The smallest packet that carries the stream at 999 packets per second
  // (2 to 501 samples), then up to the next whole number of frames.
  auto packet_size = static_cast<uint16_t>(std::ceil(actual / kPacketsPerSecond));
  while (packet_size % frame_length != 0) ++packet_size;
  const uint32_t buffer_length = kPacketsPerBuffer * packet_size;
  record->PacketSize = packet_size;
  record->BufferLength = buffer_length;
  record->BufferRate = actual / buffer_length;
  // The set stays in the record for the client to see what would be needed.
  if (packet_size > record->MaxPacketSize) return ResBadPacketSize;
  return ResOk;
}

}  // namespace

ResultCode SetOptimalAcqParameters(Library &lib, CardRecord *record) {
  if (!lib.state.CardFound) return ResNotConnected;
  if (lib.state.Acquiring) return ResTransferStarted;
  if (record == nullptr) return ResBadParameter;
  if (lib.state.SecondGeneration) {
    WriteSecondGenerationSet(record);
    return ResOk;
  }
  return SetFirstGeneration(record);
}

}  // namespace kvq
