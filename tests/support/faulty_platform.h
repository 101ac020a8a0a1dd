// A platform that passes every call on to another one (it watches them all,
// so it overrides each of ForwardingPlatform's), records each call of a
// session, and can make one chosen call fail in one of the ways a real
// driver or system fails. The fault-injection suite records a clean session,
// then replays it once for every call and every way that call can fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/platform.h"
#include "support/forwarding_platform.h"

namespace kvq::testing {

enum class PlatformCall {
  kOpenDeviceSet,
  kEnumDeviceInterface,
  kGetDeviceInterfacePath,
  kCloseDeviceSet,
  kCreateFile,
  kCloseHandle,
  kDeviceIoControl,
  kTickCount,
  kSleep,
  kCreateMarker,
  kGlobalAlloc,
  kGlobalLock,
  kGlobalFree,
  kGetFileVersion,
};
const char *PlatformCallName(PlatformCall call);

// The ways one call can fail.
enum class Fault {
  kInvalidHandle,  // the request fails with ERROR_INVALID_HANDLE
  kOtherError,     // the call fails with another error (ERROR_GEN_FAILURE)
  kShortCount,     // the request succeeds with one byte less than it gave
  kEmptyReply,     // the request succeeds with no byte at all
  kWontOpen,       // the device or pipe cannot be opened
  kTimeJump,       // the clock jumps ahead (a suspended machine) before the tick count is read
  kOversleep,      // the sleep lasts far longer than asked (a loaded machine)
};
inline constexpr Fault kAllFaults[] = {Fault::kInvalidHandle, Fault::kOtherError,
                                       Fault::kShortCount,    Fault::kEmptyReply,
                                       Fault::kWontOpen,      Fault::kTimeJump,
                                       Fault::kOversleep};
// How far the clock jumps, and how much longer a sleep lasts.
inline constexpr uint32_t kInjectedDelayMillis = 3000;
const char *FaultName(Fault fault);

// What the injected failures report as the system error.
inline constexpr uint32_t kInjectedOtherError = kErrorGenFailure;
inline constexpr uint32_t kInjectedOpenError = kErrorFileNotFound;

struct CallRecord {
  PlatformCall call;
  std::string step;               // the export that was running (SetStep)
  std::string path;               // CreateFile
  uint32_t attributes = 0;        // CreateFile
  Handle handle = nullptr;        // CreateFile's result; the handle of the other calls
  std::string pipe;               // the pipe name of `handle` ("PIPE00"...), "" for a device path
  uint32_t code = 0;              // DeviceIoControl
  std::vector<uint8_t> input;     // DeviceIoControl: its first (at most 64) input bytes
  uint32_t bytes_returned = 0;    // DeviceIoControl on success
  bool ok = true;                 // the call's outcome as the library saw it
  uint32_t last_error_before = 0; // LastError() when the call was made
  std::optional<Fault> injected;  // the fault this call was made to suffer
};

// Thrown from a call once a session has made more calls than its limit: a
// library caught in an endless loop ends the test instead of hanging it.
class RunawaySession : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FaultyPlatform : public ForwardingPlatform {
 public:
  explicit FaultyPlatform(Platform &inner) : ForwardingPlatform(inner), inner_(inner) {}

  // Names the export the next calls belong to.
  void SetStep(std::string step) { step_ = std::move(step); }
  // Call `index` (0-based, in the order of calls()) fails with `fault`.
  void FailCall(size_t index, Fault fault) { armed_ = Armed{index, fault}; }
  // A card broken from call `index` on: every open of a device or pipe and
  // every device-control request from there fails (until Repair).
  void BreakFrom(size_t index) { broken_from_ = index; }
  void Repair() { broken_from_.reset(); }
  // What moves time on for kTimeJump and kOversleep (the test's clock).
  void set_delay(std::function<void(uint32_t millis)> delay) { delay_ = std::move(delay); }
  void set_call_limit(size_t limit) { call_limit_ = limit; }

  const std::vector<CallRecord> &calls() const { return calls_; }
  // Device handles CreateFile gave out that are not closed yet.
  size_t open_device_handles() const { return open_.size(); }
  bool IsOpenDeviceHandle(Handle handle) const { return open_.count(handle) != 0; }

  // The faults that make sense for a recorded call.
  static std::vector<Fault> FaultsFor(const CallRecord &record);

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

 private:
  struct Armed {
    size_t index;
    Fault fault;
  };
  // Records the start of a call; returns the fault to inject into it, if any.
  std::optional<Fault> Begin(PlatformCall call);
  CallRecord &current() { return calls_.back(); }
  // The call failed: LastError() now tells `error`.
  void Fail(uint32_t error);
  // An inner call failed: its error becomes ours.
  void TakeInnerError() { Fail(inner_.LastError()); }

  Platform &inner_;
  std::vector<CallRecord> calls_;
  std::string step_;
  std::optional<Armed> armed_;
  std::optional<size_t> broken_from_;
  std::function<void(uint32_t)> delay_;
  size_t call_limit_ = 1'000'000;
  uint32_t last_error_ = 0;
  std::unordered_set<Handle> open_;
  std::unordered_map<Handle, std::string> pipe_names_;  // open handle -> pipe name
};

}  // namespace kvq::testing
