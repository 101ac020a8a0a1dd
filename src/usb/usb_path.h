// The device path of a card on the USB bus:
//   usb:<bus>-<port>[.<port>...]:vid_<vvvv>&pid_<pppp>
// all lowercase, e.g. "usb:1-2:vid_fff0&pid_00f3". It names the port, not
// the device number, so a card keeps its path when it is plugged in again
// on the same port. A pipe's path is the device path, a backslash and the
// pipe name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvq::usb {

inline constexpr std::string_view kUsbPathPrefix = "usb:";

// Where a device sits and what it is.
struct UsbLocation {
  uint8_t bus = 0;
  std::vector<uint8_t> ports;  // from the root hub down; empty for a root hub
  uint16_t vendor = 0;
  uint16_t product = 0;
  friend bool operator==(const UsbLocation &, const UsbLocation &) = default;
};

std::string FormatUsbPath(const UsbLocation &location);

// A device path (or a pipe path: then *pipe is 0, 1 or 2; -1 for the device
// path itself). nullopt for anything that is not one of ours, upper case
// included.
std::optional<UsbLocation> ParseUsbPath(std::string_view path, int *pipe);

// Bus first, then the port chain: the order in which cards are listed.
bool ComesBefore(const UsbLocation &a, const UsbLocation &b);

}  // namespace kvq::usb
