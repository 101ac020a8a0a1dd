// The platform on Windows: each member is one call of the Windows API
// (SetupAPI, CreateFileA, DeviceIoControl, CreateFileMappingA, GetTickCount,
// Global*, the version-resource calls).
//
// When its device host serves devices (the simulated card, switched on by its
// setting at the first device search), the device calls go to the host
// instead and everything else stays on the real API. The platform keeps its
// own last-error word: a failing real call copies GetLastError() into it, a
// failing routed call gets the host's error, so LastError() tells the error
// of the call that failed last, whichever side served it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/platform.h"

namespace kvq {

class Win32Platform : public Platform {
 public:
  // Production: the system's tick count and sleep. `devices` is asked at
  // the first device search whether it serves the devices (null: never).
  explicit Win32Platform(std::shared_ptr<DeviceHost> devices = nullptr);
  // Tests: time from `clock` (a virtual one), and every marker name prefixed
  // with `marker_prefix`, so that tests never see each other's markers.
  Win32Platform(Clock &clock, std::shared_ptr<DeviceHost> devices,
                std::string marker_prefix = "");
  ~Win32Platform() override;
  Win32Platform(const Win32Platform &) = delete;
  Win32Platform &operator=(const Win32Platform &) = delete;

  DeviceHost *devices() const { return devices_.get(); }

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
  // True when the device calls go to the device host (it is asked on the
  // first call to bring up what it serves).
  bool DevicesRouted();
  // 0 is success; any other value becomes the last error.
  bool Succeeded(uint32_t error) {
    if (error == 0) return true;
    last_error_ = error;
    return false;
  }
  // Copies GetLastError() into the last-error word; returns it.
  uint32_t CaptureLastError();

  Clock *clock_;  // null: GetTickCount and Sleep
  uint32_t last_error_ = 0;
  std::shared_ptr<DeviceHost> devices_;
  std::string marker_prefix_;
  std::unordered_set<Handle> markers_;
  // Blocks handed out by GlobalAlloc and not freed yet: only these are
  // locked or freed, so a stale or foreign handle is refused instead of
  // corrupting the heap.
  std::unordered_set<Handle> blocks_;
};

}  // namespace kvq
