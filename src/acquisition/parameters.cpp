// KVQUSB_SetParameters: each card generation's rules (their limits are the
// generation's profile), the CMD_SET_PARAMETERS packet, and the snapshot of
// what the card was last programmed with.
//
// The record is byte-packed, so its fields are only ever read and written by
// value through the record, never through a pointer or reference to a field.
#include "acquisition/parameters.h"

#include <cstdint>

#include "device/command_channel.h"
#include "device/discovery.h"
#include "protocol/firmware_protocol.h"

namespace kvq {
namespace {

// The card is told the packet length in bytes, two per sample, as 16 bits.
uint16_t PacketByteCount(uint16_t packet_size) { return static_cast<uint16_t>(2u * packet_size); }

// Sends the packet and remembers the record when the card accepted it. The
// pipes are closed whatever happened, also when they could not be opened.
ResultCode SendParameters(Library &lib, const CardRecord &record, CommandPacket &packet) {
  const ResultCode result = packet.Send();
  if (result == ResOk) SaveParameterSnapshot(lib, record);
  ClosePipes(lib);
  return result;
}

// A generation whose rate is a divided clock (the first): the divider, the
// frame in any of the profile's lengths, any packet up to the link's largest
// that holds whole frames.
ResultCode SetDividedClock(Library &lib, const CardProfile &profile, CardRecord *record) {
  const double requested = record->SamplingFrequency;
  if (!kvqusb::rate_in_range(profile, requested)) return ResBadFrequency;
  const uint16_t frame_length = record->FrameLength;
  if (!kvqusb::frame_length_allowed(profile, frame_length)) return ResBadFrameLength;
  const uint16_t packet_size = record->PacketSize;
  if (packet_size < 1 || packet_size > record->MaxPacketSize) return ResBadPacketSize;
  if (packet_size % frame_length != 0) return ResBadPacketSize;
  const uint32_t buffer_length = record->BufferLength;
  if (buffer_length < profile.min_buffer || buffer_length > profile.max_buffer) {
    return ResBadBufferLength;
  }
  if (buffer_length % packet_size != 0) return ResBadBufferLength;

  // The achieved frequency is the client's to see even when the link turns
  // out too slow for it.
  const uint32_t divider = kvqusb::clock_divider(profile, requested);
  const double actual = profile.rate.base_clock_hz / divider;
  record->ActualFrequency = actual;
  const bool high_speed = record->Link.HighSpeed != 0;
  if (!kvqusb::stream_fits(profile, actual, packet_size, high_speed)) return ResBadPacketSize;
  record->BufferRate = actual / buffer_length;

  // The card takes the divider as its 16-bit two's complement.
  const auto divider_word = static_cast<uint16_t>(0x10000u - divider);
  CommandPacket packet(lib, CMD_SET_PARAMETERS);
  packet.Le16(divider_word)
      .Byte(static_cast<uint8_t>(frame_length))
      .Le16(PacketByteCount(packet_size));
  return SendParameters(lib, *record, packet);
}

// The rate code a generation with a list of rates is told: the rate in the
// profile's unit (MHz), or 0 for a frequency it cannot sample at.
uint8_t RateCode(const CardProfile &profile, double frequency) {
  if (!kvqusb::rate_in_range(profile, frequency)) return 0;
  return static_cast<uint8_t>(frequency / profile.rate.code_unit_hz);
}

// A generation whose rate is one of a list (the second): the rate code, the
// stream flags, the packet the link's largest.
ResultCode SetListedRate(Library &lib, const CardProfile &profile, CardRecord *record) {
  const double requested = record->SamplingFrequency;
  const uint8_t rate_code = RateCode(profile, requested);
  if (rate_code == 0) return ResBadFrequency;
  const uint16_t packet_size = record->PacketSize;
  if (packet_size != record->MaxPacketSize) return ResBadPacketSize;
  const uint16_t frame_length = record->FrameLength;
  if (!kvqusb::frame_length_allowed(profile, frame_length)) return ResBadFrameLength;
  const uint32_t buffer_length = record->BufferLength;
  if (buffer_length < profile.min_buffer || buffer_length > profile.max_buffer) {
    return ResBadBufferLength;
  }
  // A packet size of 0 (a record whose MaxPacketSize is 0 too) is left for
  // the card to judge; it divides nothing here.
  if (packet_size != 0 && buffer_length % packet_size != 0) return ResBadBufferLength;

  // Bit 3 tells the card the frame length; it is the library's, not the
  // client's, and the record shows it even when the stream is too fast.
  uint8_t stream_flags =
      static_cast<uint8_t>(record->Link.V2.StreamFlags & ~kStreamFlagTwoChannels);
  if (frame_length == 2) stream_flags = static_cast<uint8_t>(stream_flags | kStreamFlagTwoChannels);
  record->Link.V2.StreamFlags = stream_flags;
  const double stream = kvqusb::stream_rate(profile, requested, stream_flags);
  if (!kvqusb::stream_fits(profile, stream, packet_size, record->Link.V2.HighSpeed != 0)) {
    return ResStreamTooBig;
  }

  record->ActualFrequency = requested;
  record->BufferRate = requested / buffer_length;

  CommandPacket packet(lib, CMD_SET_PARAMETERS);
  packet.Byte(rate_code)
      .Byte(stream_flags)
      .Byte(record->Link.V2.StreamOption1)
      .Byte(record->Link.V2.StreamOption2)
      .Le16(PacketByteCount(packet_size));
  return SendParameters(lib, *record, packet);
}

}  // namespace

bool InFirstGenerationRange(double frequency) {
  return kvqusb::rate_in_range(kCardProfiles[0], frequency);
}

uint32_t ClockDivider(double frequency) {
  return kvqusb::clock_divider(kCardProfiles[0], frequency);  // 20 to 8000
}

ResultCode SetParameters(Library &lib, CardRecord *record) {
  if (!lib.state.CardFound) return ResNotConnected;
  if (lib.state.Acquiring) return ResTransferStarted;
  if (record == nullptr) return ResBadParameter;
  const CardProfile &profile = LocatedProfile(lib.state);
  return profile.rate.divided() ? SetDividedClock(lib, profile, record)
                                : SetListedRate(lib, profile, record);
}

void SaveParameterSnapshot(Library &lib, const CardRecord &record) {
  ParameterSnapshot &snapshot = lib.state.ParameterSnapshot;
  snapshot.SpeedAndStream = record.Link.HighSpeed;
  snapshot.MaxPacketSize = record.MaxPacketSize;
  snapshot.FrameLength = record.FrameLength;
  snapshot.BufferLength = record.BufferLength;
  snapshot.PacketSize = record.PacketSize;
  snapshot.SamplingFrequency = record.SamplingFrequency;
  snapshot.ActualFrequency = record.ActualFrequency;
  snapshot.BufferRate = record.BufferRate;
}

bool ParametersUnchanged(const Library &lib, const CardRecord &record) {
  const ParameterSnapshot &snapshot = lib.state.ParameterSnapshot;
  // The integers bit for bit; the doubles as numbers, so that -0.0 matches
  // +0.0 and a NaN matches nothing.
  return snapshot.SpeedAndStream == record.Link.HighSpeed &&
         snapshot.MaxPacketSize == record.MaxPacketSize &&
         snapshot.FrameLength == record.FrameLength &&
         snapshot.BufferLength == record.BufferLength &&
         snapshot.PacketSize == record.PacketSize &&
         snapshot.SamplingFrequency == record.SamplingFrequency &&
         snapshot.ActualFrequency == record.ActualFrequency &&
         snapshot.BufferRate == record.BufferRate;
}

}  // namespace kvq
