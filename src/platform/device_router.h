// The device half of a platform built on DeviceBus objects: device-interface
// sets, a handle table and device-control requests, with Windows' error
// numbers. PosixPlatform uses it for every device call; the Windows platform
// uses it when the simulated card is switched on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/device_bus.h"
#include "platform/platform.h"

namespace kvq {

// Receives one line per open, close and device-control request (the trace).
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual void Line(const std::string &line) = 0;
};

class DeviceRouter {
 public:
  // `last_error` is the owning platform's GetLastError word: the router
  // writes it only when a call fails.
  explicit DeviceRouter(uint32_t *last_error);
  ~DeviceRouter();
  DeviceRouter(const DeviceRouter &) = delete;
  DeviceRouter &operator=(const DeviceRouter &) = delete;

  void AddBus(std::shared_ptr<DeviceBus> bus);
  // Runs the platform's bus loader the first time devices are needed. The
  // buses count as loaded only once it has run to its end: memory running
  // out in it leaves no bus behind, and the next search loads them again
  // instead of finding no card for the rest of the process.
  void LoadBusesOnce(const std::function<void(DeviceRouter &)> &loader);
  void SetTrace(std::shared_ptr<TraceSink> trace);
  bool HasBuses() const { return !buses_.empty(); }

  DeviceSet OpenDeviceSet(const InterfaceClass &cls);
  bool EnumDeviceInterface(DeviceSet set, const InterfaceClass &cls, uint32_t index,
                           DeviceInterface *iface);
  bool GetDeviceInterfacePath(DeviceSet set, const DeviceInterface &iface, std::string *path);
  void CloseDeviceSet(DeviceSet set);

  Handle CreateFile(const char *path, uint32_t attributes);
  // False with kErrorInvalidHandle for a handle the router did not open.
  bool CloseHandle(Handle handle);
  bool Owns(Handle handle) const;
  bool DeviceIoControl(Handle handle, uint32_t code, const void *in, uint32_t in_size, void *out,
                       uint32_t out_size, uint32_t *bytes_returned);

  // The owning bus's explanation of a failed open (DeviceBus).
  std::string ExplainOpenFailure(const char *path, uint32_t error, ProcessName *holder);

  // Handles opened and not yet closed (tests check for leaks).
  size_t OpenHandleCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<std::shared_ptr<DeviceBus>> buses_;
  bool buses_loaded_ = false;
  uint32_t *last_error_;
};

}  // namespace kvq
