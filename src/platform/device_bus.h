// A kind of card connection behind the platform's device calls: the
// simulated card, and later real cards through libusb. A bus presents device
// interfaces by path and opens them; the DeviceRouter turns that into the
// SetupAPI/CreateFile/DeviceIoControl behaviour the logic sees.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace kvq {

// An open device path or pipe. Destroying it closes it.
class DeviceFile {
 public:
  virtual ~DeviceFile() = default;
  // One device-control request. Returns 0 on success, with *bytes_returned
  // set, or the Windows error number of the failure.
  virtual uint32_t Control(uint32_t code, const void *in, uint32_t in_size, void *out,
                           uint32_t out_size, uint32_t *bytes_returned) = 0;
};

// One enumerated interface. The two failure fields let a bus present the
// enumeration quirks a real system has.
struct InterfaceEntry {
  std::string path;
  uint32_t enum_error = 0;    // nonzero: enumerating this index fails with it
  bool detail_fails = false;  // the interface's detail cannot be read
};

class DeviceBus {
 public:
  virtual ~DeviceBus() = default;
  // The present interfaces of `cls`, in enumeration order, appended to *out.
  virtual void ListInterfaces(const InterfaceClass &cls, std::vector<InterfaceEntry> *out) = 0;
  // Whether `path` (a device path or a pipe path) names one of this bus's
  // devices; the router asks each bus in turn.
  virtual bool Owns(std::string_view path) const = 0;
  // Opens a path this bus owns; null with *error set on failure.
  virtual std::unique_ptr<DeviceFile> Open(std::string_view path, uint32_t *error) = 0;
  // Why `path` would not open with `error`, and the fix; the program that
  // holds it when that can be told. Empty when the bus cannot tell more.
  virtual std::string ExplainOpenFailure(std::string_view /*path*/, uint32_t /*error*/,
                                         ProcessName * /*holder*/) {
    return {};
  }
};

}  // namespace kvq
