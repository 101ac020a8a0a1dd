// Moving one buffer of samples to the client while an acquisition runs.
//
// A buffer costs exactly one device-control request, with the client's
// memory as its output: the driver copies a buffer that is already complete
// into it, once, from the transfers that received it (or from its ring, when
// they had to go again first), or has the next one land there. Nothing is
// copied, allocated or locked here, so the path stays as fast as the driver.
#include "acquisition/buffers.h"

#include <cstdint>

#include "device/discovery.h"
#include "protocol/driver_interface.h"

namespace kvq {
namespace {

// Which of the driver's conditions a call hands to its client; every other
// failure of the stream pipe means the card is gone.
enum class Overwritten { kPassedThrough, kFatal };

bool PassedThrough(ResultCode e, Overwritten overwritten) {
  return e == ResTransferNotStarted || e == ResBufferNotReady ||
         (e == ResBufferOverwritten && overwritten == Overwritten::kPassedThrough);
}

ResultCode TransferBuffer(Library &lib, void *buffer, uint32_t code, Overwritten overwritten) {
  LibraryState &state = lib.state;
  if (!state.Acquiring) return ResTransferNotStarted;
  if (buffer == nullptr) return ResBadParameter;  // the acquisition runs on
  const uint32_t n = state.StreamBlock.BufferBytes;
  if (lib.platform.DeviceIoControl(state.PipeHandles[kStreamPipe], code, nullptr, 0, buffer, n,
                                   &state.BytesReturned)) {
    return state.BytesReturned == n ? ResOk : ResUnknownCode;
  }
  // The driver reports its conditions as a system error whose low byte is
  // our result code.
  const auto e = static_cast<ResultCode>(lib.platform.LastError() & 0xFFu);
  if (PassedThrough(e, overwritten)) return e;
  // Any other failure of the stream pipe: the card is lost, whatever the
  // error was, and nothing more is sent to the card or the driver.
  return CardLost(lib);
}

}  // namespace

ResultCode GetBuf(Library &lib, void *buffer) {
  return TransferBuffer(lib, buffer, IOCTL_READ_BUFFER, Overwritten::kPassedThrough);
}

// The newest buffer: an overrun cannot happen to a reader that always takes
// the latest one, so the driver reporting one here is a fault like any other.
ResultCode GetLastBuf(Library &lib, void *buffer) {
  return TransferBuffer(lib, buffer, IOCTL_READ_LAST_BUFFER, Overwritten::kFatal);
}

}  // namespace kvq
