// KVQUSB_SetOptimalAcqParameters: a parameter set that KVQUSB_SetParameters
// accepts. It only computes; nothing reaches the card.
#include "acquisition/optimal_parameters.h"

#include <cmath>
#include <cstdint>

namespace kvq {
namespace {

// A generation with a fixed optimal set. The record is byte-packed: its
// fields are written by value, one by one.
void WriteFixedSet(const CardProfile &profile, CardRecord *record) {
  record->SamplingFrequency = profile.optimal_rate;
  record->ActualFrequency = profile.optimal_rate;
  record->FrameLength = 1;
  record->PacketSize = profile.optimal_packet;
  record->BufferLength = profile.optimal_buffer;
  record->Link.V2.StreamFlags = 0;
  record->Link.V2.StreamOption1 = 0;
  record->Link.V2.StreamOption2 = 0;
  record->BufferRate = profile.optimal_rate / profile.optimal_buffer;
}

// A generation whose optimal set follows from the requested rate and frame.
ResultCode DeriveSet(const CardProfile &profile, CardRecord *record) {
  const double requested = record->SamplingFrequency;
  if (!kvqusb::rate_in_range(profile, requested)) return ResBadFrequency;
  const uint16_t frame_length = record->FrameLength;
  if (!kvqusb::frame_length_allowed(profile, frame_length)) return ResBadFrameLength;

  // SamplingFrequency keeps the request, so that KVQUSB_SetParameters derives
  // the same divider from it again.
  const double actual = kvqusb::achieved_rate(profile, requested);
  record->ActualFrequency = actual;
  // The smallest packet that carries the stream at full speed's packet rate
  // (a set that meets it meets the high-speed bound too): 2 to 501 samples,
  // then up to the next whole number of frames.
  const double packets_per_second = kvqusb::packets_per_second(profile, false);
  auto packet_size = static_cast<uint16_t>(std::ceil(actual / packets_per_second));
  while (packet_size % frame_length != 0) ++packet_size;
  const uint32_t buffer_length = profile.optimal_packets_per_buffer * packet_size;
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
  const CardProfile &profile = LocatedProfile(lib.state);
  if (!profile.optimal_derived) {
    WriteFixedSet(profile, record);
    return ResOk;
  }
  return DeriveSet(profile, record);
}

}  // namespace kvq
