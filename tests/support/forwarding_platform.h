// A platform that passes every call on to another one. The test platforms
// that watch calls on their way (the tap, the faulty platform) derive from
// it and override only the calls they watch; Observe() sees every call.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace kvq::testing {

class ForwardingPlatform : public Platform {
 public:
  explicit ForwardingPlatform(Platform &inner) : inner_(inner) {}

  DeviceSet OpenDeviceSet(const InterfaceClass &cls) override {
    Observe();
    return inner_.OpenDeviceSet(cls);
  }
  bool EnumDeviceInterface(DeviceSet set, const InterfaceClass &cls, uint32_t index,
                           DeviceInterface *iface) override {
    Observe();
    return inner_.EnumDeviceInterface(set, cls, index, iface);
  }
  bool GetDeviceInterfacePath(DeviceSet set, const DeviceInterface &iface,
                              std::string *path) override {
    Observe();
    return inner_.GetDeviceInterfacePath(set, iface, path);
  }
  void CloseDeviceSet(DeviceSet set) override {
    Observe();
    inner_.CloseDeviceSet(set);
  }
  Handle CreateFile(const char *path, uint32_t attributes) override {
    Observe();
    return inner_.CreateFile(path, attributes);
  }
  bool CloseHandle(Handle handle) override {
    Observe();
    return inner_.CloseHandle(handle);
  }
  bool DeviceIoControl(Handle handle, uint32_t code, const void *in, uint32_t in_size, void *out,
                       uint32_t out_size, uint32_t *bytes_returned) override {
    Observe();
    return inner_.DeviceIoControl(handle, code, in, in_size, out, out_size, bytes_returned);
  }
  uint32_t LastError() const override { return inner_.LastError(); }
  uint32_t TickCount() override {
    Observe();
    return inner_.TickCount();
  }
  void Sleep(uint32_t milliseconds) override {
    Observe();
    inner_.Sleep(milliseconds);
  }
  Handle CreateMarker(const char *name, bool *existed) override {
    Observe();
    return inner_.CreateMarker(name, existed);
  }
  Handle GlobalAlloc(uint32_t flags, uint32_t bytes) override {
    Observe();
    return inner_.GlobalAlloc(flags, bytes);
  }
  void *GlobalLock(Handle memory) override {
    Observe();
    return inner_.GlobalLock(memory);
  }
  Handle GlobalFree(Handle memory) override {
    Observe();
    return inner_.GlobalFree(memory);
  }
  bool GetFileVersion(const char *file_name, uint16_t parts[4]) override {
    Observe();
    return inner_.GetFileVersion(file_name, parts);
  }

 protected:
  // Runs at the start of every call but LastError().
  virtual void Observe() {}
  Platform &inner() { return inner_; }

 private:
  Platform &inner_;
};

}  // namespace kvq::testing
