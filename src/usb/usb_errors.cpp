/*
 * Maps libusb's result codes to the error numbers the library reports; a code without its own
 * case, such as a timeout, becomes an I/O device error.
 */
#include "usb/usb_errors.h"

#include <libusb.h>

#include "protocol/system_errors.h"

namespace kvq::usb {

uint32_t OpenError(int libusb_error) {
  switch (libusb_error) {
    case LIBUSB_SUCCESS: return kErrorSuccess;
    case LIBUSB_ERROR_ACCESS: return kErrorAccessDenied;
    case LIBUSB_ERROR_BUSY: return kErrorBusy;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND: return kErrorFileNotFound;
    case LIBUSB_ERROR_NO_MEM: return kErrorNotEnoughMemory;
    default: return kErrorIoDevice;
  }
}

}  // namespace kvq::usb
