// The platform on Windows: each member is one call of the Windows API
// (SetupAPI, CreateFileA, DeviceIoControl, CreateFileMappingA, GetTickCount,
// Global*, the version-resource calls).
//
// When a bus is registered (the simulated card, switched on by its setting at
// the first device search), the device calls go to the DeviceRouter instead
// and everything else stays on the real API. The platform keeps its own
// last-error word: a failing real call copies GetLastError() into it, a
// failing routed call gets the router's error, so LastError() tells the
// error of the call that failed last, whichever side served it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include "platform/clock.h"
#include "platform/device_router.h"
#include "platform/platform.h"

namespace kvq {

class Win32Platform : public Platform {
 public:
  // Production: the system's tick count and sleep. `bus_loader` runs once, at
  // the first device search, to register buses.
  explicit Win32Platform(std::function<void(DeviceRouter &)> bus_loader = nullptr);
  // Tests: time from `clock` (a virtual one), and every marker name prefixed
  // with `marker_prefix`, so that tests never see each other's markers.
  Win32Platform(Clock &clock, std::function<void(DeviceRouter &)> bus_loader,
                std::string marker_prefix = "");
  ~Win32Platform() override;
  Win32Platform(const Win32Platform &) = delete;
  Win32Platform &operator=(const Win32Platform &) = delete;

  DeviceRouter &router() { return router_; }

  DeviceSet OpenDeviceSet(const InterfaceClass &cls) override;
  bool EnumDeviceInterface(DeviceSet set, const InterfaceClass &cls, uint32_t index,
                           DeviceInterface *iface) override;
  bool GetDeviceInterfacePath(DeviceSet set, const DeviceInterface &iface,
                              std::string *path) override;
  void CloseDeviceSet(DeviceSet set) override;

  Handle CreateFile(const char *path, uint32_t attributes) override;
  bool CloseHandle(Handle handle) override;
  bool DeviceIoControl(Handle handle, uint32_t code, const void *in, uint32_t in_size, void *out,
                       uint32_t out_size, uint32_t *bytes_returned) override;
  uint32_t LastError() const override { return last_error_; }

  uint32_t TickCount() override;
  void Sleep(uint32_t milliseconds) override;

  Handle CreateMarker(const char *name, bool *existed) override;

  Handle GlobalAlloc(uint32_t flags, uint32_t bytes) override;
  void *GlobalLock(Handle memory) override;
  Handle GlobalFree(Handle memory) override;

  bool GetFileVersion(const char *file_name, uint16_t parts[4]) override;

  // Open marker handles and live global blocks (tests check for leaks).
  size_t OpenMarkerCount() const { return markers_.size(); }
  size_t LiveGlobalBlockCount() const { return blocks_.size(); }

 private:
  // Registers the buses on the first call; true when the device calls go to
  // the router.
  bool DevicesRouted();
  // Copies GetLastError() into the last-error word; returns it.
  uint32_t CaptureLastError();

  Clock *clock_;  // null: GetTickCount and Sleep
  uint32_t last_error_ = 0;
  DeviceRouter router_;
  std::function<void(DeviceRouter &)> bus_loader_;
  std::string marker_prefix_;
  std::unordered_set<Handle> markers_;
  // Blocks handed out by GlobalAlloc and not freed yet: only these are
  // locked or freed, so a stale or foreign handle is refused instead of
  // corrupting the heap.
  std::unordered_set<Handle> blocks_;
};

}  // namespace kvq
