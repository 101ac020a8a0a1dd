// Why the library found no card although one is plugged in: the tool looks
// at the USB bus itself (sysfs and the device nodes, never the card's
// protocol) so that it can name the fix instead of only "not connected".
#pragma once

#include <optional>
#include <string>

namespace kvqtool {

// A text for the user when a card of ours is present but cannot be used
// (the node may not be opened, or another program holds the card); nullopt
// when no such card is seen. `sysfs` and `dev` are the roots of the device
// tree and of the device nodes ("/sys/bus/usb/devices", "/dev").
std::optional<std::string> DiagnoseUnusableCard(const std::string &sysfs = "/sys/bus/usb/devices",
                                                const std::string &dev = "/dev");

}  // namespace kvqtool
