// Why a card on the USB bus would not open, and the fix: the user-space
// driver's own knowledge of the machine (the udev rule, the device node's
// group, the processes that have the node open), so that every client
// explains it the same way.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace kvq::usb {

// Where the machine keeps what the diagnosis looks at; tests give their own.
struct MachineRoots {
  std::string proc = "/proc";
  std::vector<std::string> rule_dirs = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                        "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
};

inline constexpr char kUdevRuleName[] = "70-kvqusb.rules";
inline constexpr char kCardGroup[] = "plugdev";

// The device node that may not be opened: which rule or group is missing.
std::string ExplainNoAccess(const std::string &node, const MachineRoots &roots = {});
// The node whose interface another program claimed: which process has it
// open (*holder; pid 0 when none can be seen: another user's, or a kernel
// driver's).
std::string ExplainBusy(const std::string &node, ProcessName *holder,
                        const MachineRoots &roots = {});

// The processes other than this one whose descriptors show `node`, found in
// <proc>/<pid>/fd where those can be read, in PID order.
std::vector<ProcessName> ProcessesHolding(const std::string &node, const std::string &proc);

}  // namespace kvq::usb
