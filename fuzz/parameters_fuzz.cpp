// KVQUSB_SetParameters and KVQUSB_SetOptimalAcqParameters on arbitrary
// records, in both generations, on a healthy card. Besides surviving any
// record, every accepted set must obey the generation's rules, be encoded as
// the card expects and be saved; every refused one must leave the card and
// the snapshot alone; and every optimal set must be accepted as it is.
#include <cmath>
#include <cstring>

#include "acquisition/optimal_parameters.h"
#include "acquisition/parameters.h"
#include "device/discovery.h"
#include "protocol/firmware_protocol.h"
#include "fuzz_card_platform.h"
#include "fuzz_target.h"

namespace kvq::fuzz {
namespace {

bool IsOneOf(ResultCode r, std::initializer_list<ResultCode> codes) {
  for (ResultCode c : codes) {
    if (r == c) return true;
  }
  return false;
}

// The divider the rule gives, worked out another way than the library
// does: n = trunc(10 MHz / f) found exactly with fused multiply-adds (each
// is the exact f * n - 10 MHz, rounded once, so its sign is exact), then the
// remainder r = 10 MHz - f * n against half a hertz: r >= 0.5 takes n + 1
// (the frequency below f), r < 0.5 takes n.
uint32_t ExpectedDivider(double f) {
  double n = std::floor(10000000.0 / f);
  while (std::fma(f, n, -10000000.0) > 0) n -= 1;        // f * n above 10 MHz
  while (std::fma(f, n + 1, -10000000.0) <= 0) n += 1;   // n + 1 still fits
  // Near half a hertz -r is a multiple of f's last bit (f >= 1250), so the
  // fused result is exact where the comparison matters.
  double r = -std::fma(f, n, -10000000.0);
  return static_cast<uint32_t>(r >= 0.5 ? n + 1 : n);
}

void CheckAcceptedFirstGeneration(const CardRecord &rec, const std::vector<uint8_t> &packet) {
  FUZZ_CHECK(packet.size() == kSetParametersLengthV1);
  FUZZ_CHECK(rec.SamplingFrequency >= 1250 && rec.SamplingFrequency <= 500000);
  FUZZ_CHECK(rec.FrameLength == 1 || rec.FrameLength == 2 || rec.FrameLength == 4);
  FUZZ_CHECK(rec.PacketSize >= 1 && rec.PacketSize <= rec.MaxPacketSize);
  FUZZ_CHECK(rec.PacketSize % rec.FrameLength == 0);
  FUZZ_CHECK(rec.BufferLength >= 1 && rec.BufferLength <= 65536);
  FUZZ_CHECK(rec.BufferLength % rec.PacketSize == 0);
  uint32_t divider = 65536u - (packet[2] | uint32_t{packet[3]} << 8);
  FUZZ_CHECK(divider >= 20 && divider <= 8000);
  FUZZ_CHECK(divider == ExpectedDivider(rec.SamplingFrequency));
  FUZZ_CHECK(rec.ActualFrequency == 10000000.0 / divider);
  uint32_t limit = (rec.Link.HighSpeed != 0 ? 7992u : 999u) * rec.PacketSize;
  FUZZ_CHECK(rec.ActualFrequency <= limit);
  FUZZ_CHECK(rec.BufferRate == rec.ActualFrequency / rec.BufferLength);
  FUZZ_CHECK(packet[4] == (rec.FrameLength & 0xFF));
  FUZZ_CHECK((packet[5] | packet[6] << 8) == ((rec.PacketSize * 2) & 0xFFFF));
}

void CheckAcceptedSecondGeneration(const CardRecord &rec, const std::vector<uint8_t> &packet) {
  FUZZ_CHECK(packet.size() == kSetParametersLengthV2);
  double f = rec.SamplingFrequency;
  FUZZ_CHECK(f == 6000000 || f == 12000000 || f == 24000000);
  FUZZ_CHECK(packet[2] == static_cast<uint8_t>(f / 1000000));
  FUZZ_CHECK(rec.PacketSize == rec.MaxPacketSize);
  FUZZ_CHECK(rec.FrameLength == 1 || rec.FrameLength == 2);
  FUZZ_CHECK(rec.BufferLength >= 16384 && rec.BufferLength <= 2097152);
  FUZZ_CHECK(rec.PacketSize == 0 || rec.BufferLength % rec.PacketSize == 0);
  uint8_t flags = rec.Link.V2.StreamFlags;
  FUZZ_CHECK(((flags & 0x08) != 0) == (rec.FrameLength == 2));
  uint32_t rate = static_cast<uint32_t>(f);
  if (flags & 0x04) rate /= 2;
  if (flags & 0x08) rate *= 2;
  FUZZ_CHECK(rate <= 12582912);
  FUZZ_CHECK(packet[3] == flags);
  FUZZ_CHECK(packet[4] == rec.Link.V2.StreamOption1 && packet[5] == rec.Link.V2.StreamOption2);
  FUZZ_CHECK((packet[6] | packet[7] << 8) == ((rec.PacketSize * 2) & 0xFFFF));
  FUZZ_CHECK(rec.ActualFrequency == f);
  FUZZ_CHECK(rec.BufferRate == rec.ActualFrequency / rec.BufferLength);
}

// The card is located as a client's first call would: the pipes open once,
// then closed, with CardFound and the generation set.
void LocateCard(Library &lib, int generation) {
  FUZZ_CHECK(OpenCard(lib) == ResOk);
  FUZZ_CHECK(lib.state.SecondGeneration == (generation == 2));
  ClosePipes(lib);
}

void CheckSetParameters(int generation, const CardRecord &given) {
  FuzzCardPlatform platform(generation, nullptr, FuzzCardPlatform::Exhausted::kHealthy);
  Library lib(platform);
  LocateCard(lib, generation);
  size_t calls_before = platform.device_calls();
  size_t commands_before = platform.commands().size();
  ParameterSnapshot before;
  std::memcpy(&before, &lib.state.ParameterSnapshot, sizeof before);

  CardRecord rec = given;
  ResultCode r = SetParameters(lib, &rec);
  FUZZ_CHECK(IsOneOf(r, {ResOk, ResBadFrequency, ResBadFrameLength, ResBadPacketSize,
                         ResBadBufferLength, ResStreamTooBig}));
  FUZZ_CHECK(!lib.state.PipesOpen && platform.open_device_handles() == 0);
  if (r == ResOk) {
    FUZZ_CHECK(platform.commands().size() == commands_before + 1);
    const std::vector<uint8_t> &packet = platform.commands().back();
    FUZZ_CHECK(packet[0] == PacketMarker && packet[1] == CMD_SET_PARAMETERS);
    if (generation == 1) {
      CheckAcceptedFirstGeneration(rec, packet);
    } else {
      CheckAcceptedSecondGeneration(rec, packet);
    }
    FUZZ_CHECK(ParametersUnchanged(lib, rec));
  } else {
    // A healthy card accepts every packet: a refusal came from the rules,
    // before anything was sent.
    FUZZ_CHECK(platform.device_calls() == calls_before);
    FUZZ_CHECK(std::memcmp(&before, &lib.state.ParameterSnapshot, sizeof before) == 0);
  }
}

void CheckOptimal(int generation, const CardRecord &given) {
  FuzzCardPlatform platform(generation, nullptr, FuzzCardPlatform::Exhausted::kHealthy);
  Library lib(platform);
  LocateCard(lib, generation);
  size_t calls_before = platform.device_calls();

  CardRecord rec = given;
  ResultCode r = SetOptimalAcqParameters(lib, &rec);
  FUZZ_CHECK(IsOneOf(r, {ResOk, ResBadFrequency, ResBadFrameLength, ResBadPacketSize}));
  FUZZ_CHECK(platform.device_calls() == calls_before);
  if (r != ResOk) return;
  FUZZ_CHECK(rec.SamplingFrequency == given.SamplingFrequency || generation == 2);
  // The optimal set is one the card takes as it is (the second generation's
  // fixed set only on a link whose largest packet is 512 samples).
  ResultCode accepted = SetParameters(lib, &rec);
  if (generation == 1 || rec.MaxPacketSize == 512) {
    FUZZ_CHECK(accepted == ResOk);
  } else {
    FUZZ_CHECK(accepted == ResBadPacketSize);
  }
}

}  // namespace
}  // namespace kvq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 + sizeof(CardRecord)) return 0;
  int generation = (data[0] & 1) ? 2 : 1;
  CardRecord record;
  std::memcpy(&record, data + 1, sizeof record);
  record.DriverName = nullptr;
  kvq::fuzz::CheckSetParameters(generation, record);
  kvq::fuzz::CheckOptimal(generation, record);
  return 0;
}
