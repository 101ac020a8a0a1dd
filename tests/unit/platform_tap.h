// A platform that passes every call on to another one and watches the
// device-control requests on the way: what the library handed the driver
// (handles, buffers and sizes, which the simulated card's log does not keep),
// and, where a test needs a value the simulated card would not produce, a
// hook that rewrites the driver's answer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace kvq::testing {

class PlatformTap : public Platform {
 public:
  struct Call {
    Handle handle;
    uint32_t code;
    const void *in;
    uint32_t in_size;
    void *out;
    uint32_t out_size;
  };
  // Runs after a successful request; may change the answer and its count.
  using AnswerHook = std::function<void(const Call &, uint32_t *bytes_returned)>;

  explicit PlatformTap(Platform &inner) : inner_(inner) {}

  const std::vector<Call> &calls() const { return calls_; }
  // Every member call of any kind, device-control requests included.
  int platform_calls() const { return platform_calls_; }
  void Reset() {
    calls_.clear();
    platform_calls_ = 0;
  }
  void set_answer_hook(AnswerHook hook) { hook_ = std::move(hook); }

  DeviceSet OpenDeviceSet(const InterfaceClass &cls) override {
    ++platform_calls_;
    return inner_.OpenDeviceSet(cls);
  }
  bool EnumDeviceInterface(DeviceSet set, const InterfaceClass &cls, uint32_t index,
                           DeviceInterface *iface) override {
    ++platform_calls_;
    return inner_.EnumDeviceInterface(set, cls, index, iface);
  }
  bool GetDeviceInterfacePath(DeviceSet set, const DeviceInterface &iface,
                              std::string *path) override {
    ++platform_calls_;
    return inner_.GetDeviceInterfacePath(set, iface, path);
  }
  void CloseDeviceSet(DeviceSet set) override {
    ++platform_calls_;
    inner_.CloseDeviceSet(set);
  }
  Handle CreateFile(const char *path, uint32_t attributes) override {
    ++platform_calls_;
    return inner_.CreateFile(path, attributes);
  }
  bool CloseHandle(Handle handle) override {
    ++platform_calls_;
    return inner_.CloseHandle(handle);
  }
  bool DeviceIoControl(Handle handle, uint32_t code, const void *in, uint32_t in_size, void *out,
                       uint32_t out_size, uint32_t *bytes_returned) override {
    ++platform_calls_;
    const Call call{handle, code, in, in_size, out, out_size};
    calls_.push_back(call);
    const bool ok = inner_.DeviceIoControl(handle, code, in, in_size, out, out_size, bytes_returned);
    if (ok && hook_) hook_(call, bytes_returned);
    return ok;
  }
  uint32_t LastError() const override { return inner_.LastError(); }
  uint32_t TickCount() override {
    ++platform_calls_;
    return inner_.TickCount();
  }
  void Sleep(uint32_t milliseconds) override {
    ++platform_calls_;
    inner_.Sleep(milliseconds);
  }
  Handle CreateMarker(const char *name, bool *existed) override {
    ++platform_calls_;
    return inner_.CreateMarker(name, existed);
  }
  Handle GlobalAlloc(uint32_t flags, uint32_t bytes) override {
    ++platform_calls_;
    return inner_.GlobalAlloc(flags, bytes);
  }
  void *GlobalLock(Handle memory) override {
    ++platform_calls_;
    return inner_.GlobalLock(memory);
  }
  Handle GlobalFree(Handle memory) override {
    ++platform_calls_;
    return inner_.GlobalFree(memory);
  }
  bool GetFileVersion(const char *file_name, uint16_t parts[4]) override {
    ++platform_calls_;
    return inner_.GetFileVersion(file_name, parts);
  }

 private:
  Platform &inner_;
  std::vector<Call> calls_;
  int platform_calls_ = 0;
  AnswerHook hook_;
};

}  // namespace kvq::testing
