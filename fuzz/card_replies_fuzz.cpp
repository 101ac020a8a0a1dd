// A client session against a card whose every answer is arbitrary: each
// device-control request fails in any way or succeeds with any byte count and
// any bytes, for every command, the stream requests, the ready wait and the
// buffers. Whatever the card says, the library must not crash, hang, leak a
// handle or break its invariants, and every answer must be a result code.
#include <cstring>
#include <vector>

#include "acquisition/acquisition.h"
#include "acquisition/buffers.h"
#include "acquisition/optimal_parameters.h"
#include "acquisition/parameters.h"
#include "device/discovery.h"
#include "fuzz_card_platform.h"
#include "fuzz_target.h"
#include "maintenance/identity.h"
#include "maintenance/registers_port.h"

namespace kvq::fuzz {
namespace {

constexpr int kMaxCalls = 48;

void CheckInvariants(const Library &lib, const FuzzCardPlatform &platform) {
  const LibraryState &st = lib.state;
  FUZZ_CHECK(!st.Acquiring || st.PipesOpen);
  FUZZ_CHECK(!st.PipesOpen || st.CardFound);
  FUZZ_CHECK(platform.open_device_handles() == (st.PipesOpen ? 3u : 0u));
  for (Handle handle : st.PipeHandles) {
    FUZZ_CHECK(st.PipesOpen ? platform.IsOpen(handle) : handle == nullptr);
  }
}

// The largest buffer a successful KVQUSB_SetParameters allows.
std::vector<uint8_t> &ClientBuffer() {
  static std::vector<uint8_t> buffer(2 * 2097152);
  return buffer;
}

ResultCode Call(uint8_t which, ByteSource &source, Library &lib, CardRecord &rec) {
  switch (which % 16) {
    case 0: return InitCard(lib, &rec);
    case 1: return SetOptimalAcqParameters(lib, &rec);
    case 2: return SetParameters(lib, &rec);
    case 3: return StartAcquisition(lib, &rec);
    case 4: return StopAcquisition(lib, &rec);
    case 5: return GetBuf(lib, ClientBuffer().data());
    case 6: return GetLastBuf(lib, ClientBuffer().data());
    case 7:
      rec.PortOutput = source.Byte();
      return WriteDataPort(lib, &rec);
    case 8: {
      uint8_t data[40];
      uint32_t count = source.Byte() % 40;
      size_t got = source.Take(data, count);
      std::memset(data + got, 0, sizeof data - got);
      return WriteNDataToPort(lib, count, data, source.Byte());
    }
    case 9: return ReadDataPort(lib, &rec);
    case 10:
      rec.RegAddress = source.U32();
      return ReadRegisters(lib, &rec);
    case 11: return WriteEEPArea(lib, &rec);
    case 12: return ReadEEPArea(lib, &rec);
    case 13: return SetSerialNo(lib, &rec);
    case 14: {
      // A client asking for a working set and programming it.
      rec.SamplingFrequency = 100000;
      rec.FrameLength = 2;
      ResultCode r = SetOptimalAcqParameters(lib, &rec);
      return r != ResOk ? r : SetParameters(lib, &rec);
    }
    default: {
      // A client changing a parameter field between calls.
      uint8_t field = source.Byte();
      if (field & 1) rec.BufferLength = source.U32();
      if (field & 2) rec.PacketSize = source.U16();
      if (field & 4) rec.FrameLength = source.U16();
      if (field & 8) rec.Link.HighSpeed = source.U32();
      return ResOk;
    }
  }
}

}  // namespace
}  // namespace kvq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace kvq;
  using namespace kvq::fuzz;
  if (size < 2) return 0;
  ByteSource source(data, size);
  int generation = (source.Byte() & 1) ? 2 : 1;
  FuzzCardPlatform platform(generation, &source, FuzzCardPlatform::Exhausted::kFail);
  Library lib(platform);
  CardRecord record{};
  for (int i = 0; i < kMaxCalls && !source.empty(); ++i) {
    ResultCode r = Call(source.Byte(), source, lib, record);
    FUZZ_CHECK(r >= 0 && r <= 255);
    CheckInvariants(lib, platform);
  }
  // What the unload handler does: stop a running acquisition, close the pipes.
  if (lib.state.Acquiring) {
    CardRecord scratch{};
    StopAcquisition(lib, &scratch);
  }
  ClosePipes(lib);
  FUZZ_CHECK(platform.open_device_handles() == 0);
  return 0;
}
