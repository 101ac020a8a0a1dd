// The device half of a platform: sets of device interfaces, handles on
// devices and their device-control requests, with Windows' error numbers.
// A platform is given one and sends its device calls there (on Linux every
// one; on Windows those of the simulated card when it is switched on). The
// host that serves them lives with the driver; this side knows neither a
// card nor a request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace kvq {

class DeviceHost {
 public:
  virtual ~DeviceHost() = default;

  // Whether the host presents any devices. The first call of this, of
  // OpenDeviceSet, CreateFile or ExplainOpenFailure brings up what it serves.
  virtual bool Serving() = 0;

  // --- Device interfaces (what SetupAPI does on Windows) ---
  // The present interfaces of `cls`; null when no set can be had.
  virtual DeviceSet OpenDeviceSet(const InterfaceClass &cls) = 0;
  // 0, or the error: kErrorNoMoreItems past the last one.
  virtual uint32_t EnumDeviceInterface(DeviceSet set, const InterfaceClass &cls, uint32_t index,
                                       DeviceInterface *iface) = 0;
  // 0 with *path the interface's device path, or the error.
  virtual uint32_t GetDeviceInterfacePath(DeviceSet set, const DeviceInterface &iface,
                                          std::string *path) = 0;
  virtual void CloseDeviceSet(DeviceSet set) = 0;

  // --- Handles ---
  // A handle on a device path or a pipe; null with *error on failure.
  virtual Handle CreateFile(const char *path, uint32_t attributes, uint32_t *error) = 0;
  // 0, or kErrorInvalidHandle for a handle the host did not open.
  virtual uint32_t CloseHandle(Handle handle) = 0;
  // Whether `handle` is one of the host's open handles.
  virtual bool Owns(Handle handle) const = 0;
  // One request; `in` and `out` may be the same memory. 0 with
  // *bytes_returned set (when it is not null), or the error (with 0 bytes,
  // or *bytes_returned untouched for a handle that is not the host's).
  virtual uint32_t DeviceIoControl(Handle handle, uint32_t code, const void *in, uint32_t in_size,
                                   void *out, uint32_t out_size, uint32_t *bytes_returned) = 0;

  // Why `path` would not open with `error`, and the fix, in one sentence;
  // *holder the program that holds it when that can be told. Empty when
  // nothing more than the error can be told.
  virtual std::string ExplainOpenFailure(const char *path, uint32_t error,
                                         ProcessName *holder) = 0;

  // Handles opened and not yet closed (tests check for leaks).
  virtual size_t OpenHandleCount() const = 0;
};

}  // namespace kvq
