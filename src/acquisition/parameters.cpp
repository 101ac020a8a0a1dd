// KVQUSB_SetParameters: the rules of each card generation, the first
// generation's clock divider, the CMD_SET_PARAMETERS packet, and the snapshot
// of what the card was last programmed with.
//
// The record is byte-packed, so its fields are only ever read and written by
// value through the record, never through a pointer or reference to a field.
#include "acquisition/parameters.h"

#include <cmath>
#include <cstdint>

#include "device/command_channel.h"
#include "device/discovery.h"
#include "protocol/firmware_protocol.h"

namespace kvq {
namespace {

// Packets per second a link can carry: full speed, and eight microframes of
// it on a high-speed link.
constexpr uint32_t kPacketsPerSecondFullSpeed = 999;
constexpr uint32_t kPacketsPerSecondHighSpeed = 7992;

constexpr uint32_t kFirstGenerationMaxBufferLength = 0x10000;
constexpr uint32_t kSecondGenerationMinBufferLength = 0x4000;
constexpr uint32_t kSecondGenerationMaxBufferLength = 0x200000;

// The most samples per second the second generation can move over USB.
constexpr uint32_t kMaxStreamRate = 0xC00000;

bool IsFirstGenerationFrameLength(uint16_t frame_length) {
  return frame_length == 1 || frame_length == 2 || frame_length == 4;
}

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

ResultCode SetFirstGeneration(Library &lib, CardRecord *record) {
  const double requested = record->SamplingFrequency;
  if (!InFirstGenerationRange(requested)) return ResBadFrequency;
  const uint16_t frame_length = record->FrameLength;
  if (!IsFirstGenerationFrameLength(frame_length)) return ResBadFrameLength;
  const uint16_t packet_size = record->PacketSize;
  if (packet_size < 1 || packet_size > record->MaxPacketSize) return ResBadPacketSize;
  if (packet_size % frame_length != 0) return ResBadPacketSize;
  const uint32_t buffer_length = record->BufferLength;
  if (buffer_length < 1 || buffer_length > kFirstGenerationMaxBufferLength) {
    return ResBadBufferLength;
  }
  if (buffer_length % packet_size != 0) return ResBadBufferLength;

  // The achieved frequency is the client's to see even when the link turns
  // out too slow for it.
  const uint32_t divider = ClockDivider(requested);
  const double actual = kBaseClockHz / divider;
  record->ActualFrequency = actual;
  const uint32_t packets_per_second =
      record->Link.HighSpeed != 0 ? kPacketsPerSecondHighSpeed : kPacketsPerSecondFullSpeed;
  if (actual > packets_per_second * packet_size) return ResBadPacketSize;
  record->BufferRate = actual / buffer_length;

  // The card takes the divider as its 16-bit two's complement.
  const auto divider_word = static_cast<uint16_t>(0x10000u - divider);
  CommandPacket packet(lib, CMD_SET_PARAMETERS);
  packet.Le16(divider_word)
      .Byte(static_cast<uint8_t>(frame_length))
      .Le16(PacketByteCount(packet_size));
  return SendParameters(lib, *record, packet);
}

// The second generation's frequency code (the frequency in MHz), or 0 for a
// frequency it cannot sample at.
uint8_t FrequencyCode(double frequency) {
  if (frequency != 6000000.0 && frequency != 12000000.0 && frequency != 24000000.0) return 0;
  return static_cast<uint8_t>(static_cast<uint32_t>(frequency) / 1000000u);
}

// Samples per second the card will put on the link: halved when the card
// keeps every second sample, doubled for a frame of two.
uint32_t StreamRate(double frequency, uint8_t stream_flags) {
  uint32_t rate = static_cast<uint32_t>(frequency);
  if ((stream_flags & kStreamFlagHalfRate) != 0) rate /= 2;
  if ((stream_flags & kStreamFlagTwoChannels) != 0) rate *= 2;
  return rate;
}

ResultCode SetSecondGeneration(Library &lib, CardRecord *record) {
  const double requested = record->SamplingFrequency;
  const uint8_t frequency_code = FrequencyCode(requested);
  if (frequency_code == 0) return ResBadFrequency;
  const uint16_t packet_size = record->PacketSize;
  if (packet_size != record->MaxPacketSize) return ResBadPacketSize;
  const uint16_t frame_length = record->FrameLength;
  if (frame_length != 1 && frame_length != 2) return ResBadFrameLength;
  const uint32_t buffer_length = record->BufferLength;
  if (buffer_length < kSecondGenerationMinBufferLength ||
      buffer_length > kSecondGenerationMaxBufferLength) {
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
  if (StreamRate(requested, stream_flags) > kMaxStreamRate) return ResStreamTooBig;

  record->ActualFrequency = requested;
  record->BufferRate = requested / buffer_length;

  CommandPacket packet(lib, CMD_SET_PARAMETERS);
  packet.Byte(frequency_code)
      .Byte(stream_flags)
      .Byte(record->Link.V2.StreamOption1)
      .Byte(record->Link.V2.StreamOption2)
      .Le16(PacketByteCount(packet_size));
  return SendParameters(lib, *record, packet);
}

}  // namespace

bool InFirstGenerationRange(double frequency) {
  // Written as "inside" so that a NaN, which compares false with everything,
  // is outside.
  return frequency >= kFirstGenerationMinHz && frequency <= kFirstGenerationMaxHz;
}

uint32_t ClockDivider(double frequency) {
  if (!InFirstGenerationRange(frequency)) return 0;
  const double quotient = kBaseClockHz / frequency;
  // The remainder of 10 MHz over f with the quotient truncated, exactly.
  // fmod is exact for every pair of doubles; 1e7 - f * trunc(quotient) is
  // not: for a fractional f the product can need more than 53 bits, and the
  // rounded quotient can already be the next whole number.
  const double remainder = std::fmod(kBaseClockHz, frequency);
  // Half a hertz, not half of f: a divider is rounded down only when the
  // frequency above f is within 0.5 / floor(quotient) Hz of it.
  const double divider = remainder >= 0.5 ? std::ceil(quotient) : std::floor(quotient);
  return static_cast<uint32_t>(divider);  // 20 to 8000
}

ResultCode SetParameters(Library &lib, CardRecord *record) {
  if (!lib.state.CardFound) return ResNotConnected;
  if (lib.state.Acquiring) return ResTransferStarted;
  if (record == nullptr) return ResBadParameter;
  return lib.state.SecondGeneration ? SetSecondGeneration(lib, record)
                                    : SetFirstGeneration(lib, record);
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
