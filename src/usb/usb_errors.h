// Why a card could not be opened, as the Windows error numbers the library
// works with:
//   access denied on open                ERROR_ACCESS_DENIED (5)
//   interface claimed by another program ERROR_BUSY (170)
//   no such device (any more)            ERROR_FILE_NOT_FOUND (2)
//   anything else                        ERROR_IO_DEVICE (1117)
// Failures of requests on an open card are the driver's to report.
#pragma once

#include <cstdint>

namespace kvq::usb {

// A libusb_error from opening a device or claiming its interface.
uint32_t OpenError(int libusb_error);

}  // namespace kvq::usb
