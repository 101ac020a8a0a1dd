/*
 * Maps a control code to the spelling of its constant; the names are string literals, so the
 * caller never frees them.
 */
#include "protocol/driver_interface.h"

namespace kvq {

const char *DriverControlName(uint32_t code) {
  switch (code) {
    case IOCTL_STREAM_END: return "IOCTL_STREAM_END";
    case IOCTL_STREAM_BEGIN: return "IOCTL_STREAM_BEGIN";
    case IOCTL_READ_BUFFER: return "IOCTL_READ_BUFFER";
    case IOCTL_READ_LAST_BUFFER: return "IOCTL_READ_LAST_BUFFER";
    case IOCTL_GET_INFO: return "IOCTL_GET_INFO";
    case IOCTL_READ_REPLY: return "IOCTL_READ_REPLY";
    case IOCTL_WRITE_COMMAND: return "IOCTL_WRITE_COMMAND";
    case IOCTL_GET_READY: return "IOCTL_GET_READY";
    // The whole code must match, method bits included: 0x2221A1 has a name, 0x2221A0 gives null.
    default: return nullptr;
  }
}

}  // namespace kvq
