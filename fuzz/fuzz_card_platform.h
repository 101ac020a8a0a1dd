// A platform with one card of the chosen generation whose every answer comes
// from the fuzzer: each device-control request fails (with ERROR_INVALID_HANDLE,
// any error, or a driver condition) or succeeds with an arbitrary byte count
// and arbitrary bytes. Without a source, or once it is exhausted, the card
// answers as a healthy one would (kHealthy) or every request fails (kFail).
//
// The driver keeps the contract the library relies on: it never writes
// beyond the output size it was given, and it hands the stream block's
// buffer and packet words back as it got them.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "byte_source.h"
#include "platform/platform.h"

namespace kvq::fuzz {

class FuzzCardPlatform : public Platform {
 public:
  enum class Exhausted { kHealthy, kFail };

  FuzzCardPlatform(int generation, ByteSource *source, Exhausted exhausted);
  ~FuzzCardPlatform() override;

  // Command packets written with IOCTL_WRITE_COMMAND, as sent.
  const std::vector<std::vector<uint8_t>> &commands() const { return commands_; }
  size_t device_calls() const { return device_calls_; }
  size_t open_device_handles() const { return open_.size(); }
  bool IsOpen(Handle handle) const { return open_.count(handle) != 0; }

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

  uint32_t TickCount() override { return static_cast<uint32_t>(now_ms_); }
  void Sleep(uint32_t milliseconds) override { now_ms_ += milliseconds; }

  Handle CreateMarker(const char *name, bool *existed) override;

  Handle GlobalAlloc(uint32_t flags, uint32_t bytes) override;
  void *GlobalLock(Handle memory) override;
  Handle GlobalFree(Handle memory) override;

  bool GetFileVersion(const char *file_name, uint16_t parts[4]) override;

 private:
  bool Fail(uint32_t error) {
    last_error_ = error;
    return false;
  }
  bool Healthy(uint32_t code, const void *in, uint32_t in_size, void *out, uint32_t out_size,
               uint32_t *bytes_returned);
  bool Fuzzed(uint32_t code, const void *in, uint32_t in_size, void *out, uint32_t out_size,
              uint32_t *bytes_returned);

  std::string path_;
  ByteSource *source_;
  Exhausted exhausted_;
  uint32_t last_error_ = 0;
  uint64_t now_ms_ = 1000;
  uintptr_t next_handle_ = 0x1000;
  std::unordered_set<Handle> open_;
  std::unordered_set<void *> blocks_;
  std::vector<std::vector<uint8_t>> commands_;
  size_t device_calls_ = 0;
};

}  // namespace kvq::fuzz
