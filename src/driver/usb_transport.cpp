/*
 * Maps a transfer status to a string literal, so the result is never null and must not be freed.
 */
#include "driver/usb_transport.h"

namespace kvq::driver {

const char *TransferStatusName(TransferStatus status) {
  switch (status) {
    case TransferStatus::kCompleted: return "completed";
    case TransferStatus::kError: return "error";
    case TransferStatus::kTimedOut: return "timed out";
    case TransferStatus::kStall: return "stall";
    case TransferStatus::kNoDevice: return "no device";
    case TransferStatus::kOverflow: return "overflow";
    case TransferStatus::kCancelled: return "cancelled";
    case TransferStatus::kNoMemory: return "no memory";
  }
  // Reached only by a value outside the enumerators; having no default label lets compilers warn
  // of a missing case.
  return "unknown";
}

}  // namespace kvq::driver
