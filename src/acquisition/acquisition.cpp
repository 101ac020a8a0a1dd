// Starting and stopping the continuous acquisition, the second generation's
// ready wait and the tick timer that bounds it.
#include "acquisition/acquisition.h"

#include <cstdint>

#include "acquisition/parameters.h"
#include "device/command_channel.h"
#include "device/discovery.h"
#include "protocol/driver_interface.h"
#include "protocol/firmware_protocol.h"

namespace kvq {
namespace {

// The ready rule (a query polled up to a deadline, or a settling time after
// the driver's stream has begun) is the generation's profile's.
inline constexpr uint8_t kReadyByteReady = 1;

// IOCTL_STREAM_BEGIN or IOCTL_STREAM_END: the whole StreamBlock goes in and
// the driver's answer replaces it.
bool ExchangeStreamBlock(Library &lib, uint32_t code) {
  LibraryState &state = lib.state;
  return lib.platform.DeviceIoControl(state.PipeHandles[kStreamPipe], code, &state.StreamBlock,
                                      sizeof state.StreamBlock, &state.StreamBlock,
                                      sizeof state.StreamBlock, &state.BytesReturned);
}

void ClearRecordCounters(CardRecord *record) {
  record->CardCount1 = 0;
  record->DriverCount1 = 0;
  record->CardCount2 = 0;
  record->DriverCount2 = 0;
}

void WriteStreamGeometry(LibraryState &state, const CardRecord &record) {
  state.StreamBlock.BufferSamples = record.BufferLength;
  state.StreamBlock.BufferBytes = 2u * record.BufferLength;
  state.StreamBlock.PacketSamples = record.PacketSize;
}

}  // namespace

ResultCode StartAcquisition(Library &lib, CardRecord *record) {
  LibraryState &state = lib.state;
  if (!state.CardFound) return ResNotConnected;
  if (state.Acquiring) return ResTransferStarted;
  if (record == nullptr) return ResBadParameter;
  if (!ParametersUnchanged(lib, *record)) return ResParametersChanged;
  if (!state.PipesOpen) {
    if (ResultCode r = OpenCard(lib); r != ResOk) return r;
  }
  ClearRecordCounters(record);
  if (ResultCode r = CommandPacket(lib, CMD_PREPARE_START).Send(); r != ResOk) {
    return r;
  }
  WriteStreamGeometry(state, *record);
  if (!ExchangeStreamBlock(lib, IOCTL_STREAM_BEGIN)) return RecoverAfterIoError(lib, ResIoError);
  const CardProfile &profile = LocatedProfile(state);
  if (profile.has_ready_query) {
    if (ResultCode rc = WaitUntilReady(lib); rc != ResOk) {
      // Only the wait's own result counts; the recovery may locate the card
      // again after a failed poll.
      (void)RecoverAfterIoError(lib, ResIoError);
      state.Acquiring = false;
      return rc;
    }
  } else {
    lib.platform.Sleep(profile.settle_ms);
  }
  state.Acquiring = true;
  // The card starts streaming on this packet and sends no reply to it, so it
  // is written alone, without the exchange (which would wait for a reply).
  if (!CommandPacket(lib, CMD_START_STREAM).WriteOnly()) {
    return RecoverAfterIoError(lib, ResIoError);
  }
  return ResOk;
}

ResultCode StopAcquisition(Library &lib, CardRecord *record) {
  LibraryState &state = lib.state;
  if (!state.CardFound) return ResNotConnected;
  if (!state.Acquiring) return ResTransferNotStarted;
  // A null record leaves the acquisition running: nothing has been done yet.
  if (record == nullptr) return ResBadParameter;
  // Whatever fails from here on, the acquisition is over for the library.
  state.Acquiring = false;
  if (ResultCode r = CommandPacket(lib, CMD_STOP).Send(); r != ResOk) {
    ClosePipes(lib);
    return r;
  }
  // A reply too short for the counters gives none: the bytes it did not
  // cover are an earlier packet's. The rest of the stop runs all the same,
  // so that neither the driver's stream nor the card is left running, and
  // the stop then answers 11 unless a later step fails first.
  ReplyView reply(lib);
  const bool counters_came = reply.Carries(kStopDataBytes);
  if (counters_came) {
    // The first counter counts packets; the record gets samples, kept to
    // 32 bits.
    const uint32_t packets = reply.Le32();
    record->CardCount1 = static_cast<uint32_t>(record->PacketSize * uint64_t{packets});
    record->CardCount2 = reply.Le32();
  }
  if (!ExchangeStreamBlock(lib, IOCTL_STREAM_END)) return RecoverAfterIoError(lib, ResIoError);
  record->DriverCount1 = state.StreamBlock.StreamCount1;
  record->DriverCount2 = state.StreamBlock.StreamCount2;
  const ResultCode r = CommandPacket(lib, CMD_FINISH).Send();
  ClosePipes(lib);
  if (r == ResOk && !counters_came) return ResIoError;
  return r;
}

ResultCode WaitUntilReady(Library &lib) {
  // Bytes 1 to 7 mean nothing to us; each poll sends back what the previous
  // answer left in them.
  uint8_t ready_block[kReadyBlockSize] = {};
  ready_block[0] = 0;
  const CardProfile &profile = LocatedProfile(lib.state);
  StartTimer(lib, profile.ready_timeout_ms);
  for (;;) {
    lib.platform.Sleep(profile.ready_poll_ms);
    const bool ok = lib.platform.DeviceIoControl(
        lib.state.PipeHandles[kCommandPipe], IOCTL_GET_READY, ready_block, kReadyBlockSize,
        ready_block, kReadyBlockSize, &lib.state.BytesReturned);
    // A failed poll means the card is gone (or the handle was taken from us).
    if (!ok || lib.state.BytesReturned != kReadyBlockSize) {
      return CardLost(lib, lib.platform.LastError());
    }
    if (ready_block[0] == kReadyByteReady || !TimerRunning(lib)) break;
  }
  // A ready answer that came after the deadline is still a timeout.
  return TimerRunning(lib) ? ResOk : ResDriverFatal;
}

void StartTimer(Library &lib, uint32_t duration_ms) {
  lib.state.TimerStart = lib.platform.TickCount();
  lib.state.TimerDuration = duration_ms;
}

bool TimerRunning(Library &lib) {
  // Unsigned arithmetic: the tick count wrapping past 2^32 inside the
  // interval neither ends it early nor stretches it.
  const uint32_t elapsed = lib.platform.TickCount() - lib.state.TimerStart;
  return elapsed < lib.state.TimerDuration;
}

}  // namespace kvq
