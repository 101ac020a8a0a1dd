// The platform on Linux: monotonic time, an OFD-locked file in /dev/shm as the
// machine-wide marker, heap-backed global memory, the version from an ELF
// note, and the device calls sent to the device host it is given.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/platform.h"

namespace kvq {

class PosixPlatform : public Platform {
 public:
  // `devices` serves every device call (null: no device is ever found).
  // `marker_dir` is where named markers live ("/dev/shm" in production;
  // tests pass their own).
  explicit PosixPlatform(Clock &clock, std::shared_ptr<DeviceHost> devices = nullptr,
                         std::string marker_dir = "/dev/shm");
  ~PosixPlatform() override;

  DeviceHost *devices() const { return devices_.get(); }
  Clock &clock() { return clock_; }

  DeviceSet OpenDeviceSet(const InterfaceClass &cls) override;
  bool EnumDeviceInterface(DeviceSet set, const InterfaceClass &cls, uint32_t index,
                           DeviceInterface *iface) override;
  bool GetDeviceInterfacePath(DeviceSet set, const DeviceInterface &iface,
                              std::string *path) override;
  void CloseDeviceSet(DeviceSet set) override;

  Handle CreateFile(const char *path, uint32_t attributes) override;
  // Marker handles close the marker; every other handle goes to the host.
  bool CloseHandle(Handle handle) override;
  bool DeviceIoControl(Handle handle, uint32_t code, const void *in, uint32_t in_size, void *out,
                       uint32_t out_size, uint32_t *bytes_returned) override;
  uint32_t LastError() const override { return last_error_; }

  uint32_t TickCount() override;
  void Sleep(uint32_t milliseconds) override;

  // <marker_dir>/<name>, held with a shared lock (platform/posix/marker_file.h).
  Handle CreateMarker(const char *name, bool *existed) override;
  // What <marker_dir>/<name> records, checked against /proc.
  bool MarkerHolder(const char *name, ProcessName *holder) override;
  // The device host explains (the USB bus: udev rule, group, the program
  // that holds the card).
  std::string ExplainOpenFailure(const char *path, uint32_t error, ProcessName *holder) override;

  Handle GlobalAlloc(uint32_t flags, uint32_t bytes) override;
  void *GlobalLock(Handle memory) override;
  Handle GlobalFree(Handle memory) override;

  // Reads the version note of an ELF file. A bare name is looked up beside
  // this module's own file, then in the current directory; "KVQUSBLib.dll",
  // the module's Windows name, falls back to this module's own file.
  bool GetFileVersion(const char *file_name, uint16_t parts[4]) override;

  // Open marker handles and live global blocks (tests check for leaks).
  size_t OpenMarkerCount() const;
  size_t LiveGlobalBlockCount() const;

 private:
  // 0 is success; any other value becomes the last error.
  bool Succeeded(uint32_t error) {
    if (error == 0) return true;
    last_error_ = error;
    return false;
  }

  Clock &clock_;
  uint32_t last_error_ = 0;
  std::shared_ptr<DeviceHost> devices_;
  std::string marker_dir_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvq
