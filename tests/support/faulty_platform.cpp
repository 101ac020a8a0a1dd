/*
 * Wraps another platform so that a session's calls are recorded and a chosen one can be made to
 * fail. Each override defined here starts with Begin(), which appends a CallRecord and answers
 * which fault, if any, the call must suffer. The override then skips, alters or still makes the
 * inner call, and settles a failure through Fail() or TakeInnerError(). Both end in last_error_,
 * the value LastError() reports, so injected and genuine errors reach the library the same way.
 * FaultsFor() turns a record into the faults that can be replayed at its index.
 */
#include "support/faulty_platform.h"

#include <algorithm>
#include <cstring>

namespace kvq::testing {
namespace {

// Caps what one record copies, so that a session with large requests does not keep every input
// buffer whole.
constexpr uint32_t kRecordedInputBytes = 64;

// The pipe name a CreateFile path ends in, or "" for a device path.
std::string PipeNameOf(const std::string &path) {
  size_t cut = path.rfind('\\');
  if (cut == std::string::npos) return "";
  std::string name = path.substr(cut + 1);
  // rfind with position 0 is a prefix test: a last component "PIPE00" is returned whole, while
  // "pipe00" or a device's interface name gives "".
  return name.rfind("PIPE", 0) == 0 ? name : "";
}

}  // namespace

const char *PlatformCallName(PlatformCall call) {
  switch (call) {
    case PlatformCall::kOpenDeviceSet: return "OpenDeviceSet";
    case PlatformCall::kEnumDeviceInterface: return "EnumDeviceInterface";
    case PlatformCall::kGetDeviceInterfacePath: return "GetDeviceInterfacePath";
    case PlatformCall::kCloseDeviceSet: return "CloseDeviceSet";
    case PlatformCall::kCreateFile: return "CreateFile";
    case PlatformCall::kCloseHandle: return "CloseHandle";
    case PlatformCall::kDeviceIoControl: return "DeviceIoControl";
    case PlatformCall::kTickCount: return "TickCount";
    case PlatformCall::kSleep: return "Sleep";
    case PlatformCall::kCreateMarker: return "CreateMarker";
    case PlatformCall::kGlobalAlloc: return "GlobalAlloc";
    case PlatformCall::kGlobalLock: return "GlobalLock";
    case PlatformCall::kGlobalFree: return "GlobalFree";
    case PlatformCall::kGetFileVersion: return "GetFileVersion";
  }
  return "?";
}

const char *FaultName(Fault fault) {
  switch (fault) {
    case Fault::kInvalidHandle: return "invalid-handle";
    case Fault::kOtherError: return "other-error";
    case Fault::kShortCount: return "short-count";
    case Fault::kEmptyReply: return "empty-reply";
    case Fault::kWontOpen: return "wont-open";
    case Fault::kTimeJump: return "time-jump";
    case Fault::kOversleep: return "oversleep";
  }
  return "?";
}

// Works from a record of a clean run, so the answer depends on what the call really gave. A call
// that succeeded but has no fault listed yields an empty vector and is not replayed.
std::vector<Fault> FaultyPlatform::FaultsFor(const CallRecord &record) {
  if (!record.ok) return {};  // it failed already in the clean session
  switch (record.call) {
    case PlatformCall::kDeviceIoControl: {
      std::vector<Fault> faults = {Fault::kInvalidHandle, Fault::kOtherError};
      // Two bytes are the least for a short count: with one byte returned, one byte less would be
      // the empty reply again. A reply of 8 bytes gets all four faults, a request that returned
      // nothing only the two errors.
      if (record.bytes_returned >= 2) faults.push_back(Fault::kShortCount);
      if (record.bytes_returned >= 1) faults.push_back(Fault::kEmptyReply);
      return faults;
    }
    case PlatformCall::kCreateFile:
      return {Fault::kWontOpen};
    // Closing fails as well: the handle is gone all the same, only the
    // answer and the last error say otherwise.
    case PlatformCall::kCloseHandle:
      return {Fault::kInvalidHandle, Fault::kOtherError};
    case PlatformCall::kTickCount:
      return {Fault::kTimeJump};
    case PlatformCall::kSleep:
      return {Fault::kOversleep};
    case PlatformCall::kCloseDeviceSet:
    case PlatformCall::kGlobalLock:
    case PlatformCall::kGlobalFree:
    case PlatformCall::kOpenDeviceSet:
    case PlatformCall::kEnumDeviceInterface:
    case PlatformCall::kGetDeviceInterfacePath:
    case PlatformCall::kCreateMarker:
    case PlatformCall::kGlobalAlloc:
    case PlatformCall::kGetFileVersion:
      return {Fault::kOtherError};
    default:
      return {};
  }
}

// Must run first in every recorded call, because current() is simply the last record. The index of
// a call is its position in calls_, so a replay hits the same call only if the session runs the
// same way up to there.
std::optional<Fault> FaultyPlatform::Begin(PlatformCall call) {
  // Checked before recording: with a limit of 3, the fourth call throws and leaves no record.
  if (calls_.size() >= call_limit_) {
    throw RunawaySession("more than " + std::to_string(call_limit_) +
                         " platform calls in one session (last in " + step_ + ")");
  }
  CallRecord record;
  record.call = call;
  record.step = step_;
  record.last_error_before = last_error_;
  calls_.push_back(std::move(record));
  // The armed fault is looked at before the broken card, so it wins when both apply to this index.
  // It strikes once, as later calls have higher indexes.
  if (armed_ && armed_->index == calls_.size() - 1) {
    current().injected = armed_->fault;
    return armed_->fault;
  }
  // Only opens and device-control requests break; closing, clock and memory calls still go
  // through, so the library can clean up after a broken card.
  if (broken_from_ && calls_.size() - 1 >= *broken_from_ &&
      (call == PlatformCall::kCreateFile || call == PlatformCall::kDeviceIoControl)) {
    Fault fault = call == PlatformCall::kCreateFile ? Fault::kWontOpen : Fault::kOtherError;
    current().injected = fault;
    return fault;
  }
  return std::nullopt;
}

// A call that succeeds does not come here and leaves the previous error standing.
void FaultyPlatform::Fail(uint32_t error) {
  last_error_ = error;
  current().ok = false;
}

DeviceSet FaultyPlatform::OpenDeviceSet(const InterfaceClass &cls) {
  if (Begin(PlatformCall::kOpenDeviceSet)) {
    Fail(kInjectedOtherError);
    return nullptr;
  }
  DeviceSet set = inner_.OpenDeviceSet(cls);
  if (set == nullptr) TakeInnerError();
  return set;
}

bool FaultyPlatform::EnumDeviceInterface(DeviceSet set, const InterfaceClass &cls,
                                         uint32_t index, DeviceInterface *iface) {
  if (Begin(PlatformCall::kEnumDeviceInterface)) {
    Fail(kInjectedOtherError);
    return false;
  }
  bool ok = inner_.EnumDeviceInterface(set, cls, index, iface);
  if (!ok) TakeInnerError();
  return ok;
}

bool FaultyPlatform::GetDeviceInterfacePath(DeviceSet set, const DeviceInterface &iface,
                                            std::string *path) {
  if (Begin(PlatformCall::kGetDeviceInterfacePath)) {
    Fail(kInjectedOtherError);
    return false;
  }
  bool ok = inner_.GetDeviceInterfacePath(set, iface, path);
  if (!ok) TakeInnerError();
  if (ok) current().path = *path;
  return ok;
}

void FaultyPlatform::CloseDeviceSet(DeviceSet set) {
  // The inner set is closed whether or not a fault is due, and Fail() comes last so that the
  // injected error is what remains.
  bool fail = Begin(PlatformCall::kCloseDeviceSet).has_value();
  inner_.CloseDeviceSet(set);
  if (fail) Fail(kInjectedOtherError);  // released, but the last error changes
}

Handle FaultyPlatform::CreateFile(const char *path, uint32_t attributes) {
  std::optional<Fault> fault = Begin(PlatformCall::kCreateFile);
  // Noted before the fault is acted on, so that the record of a refused open still shows what was
  // asked for.
  current().path = path;
  current().attributes = attributes;
  current().pipe = PipeNameOf(path);
  if (fault) {
    Fail(kInjectedOpenError);
    return nullptr;
  }
  Handle handle = inner_.CreateFile(path, attributes);
  current().handle = handle;
  if (handle == nullptr) {
    TakeInnerError();
    return nullptr;
  }
  // Only handles that were really opened are tracked; an injected failure returns before the inner
  // platform opens anything.
  open_.insert(handle);
  pipe_names_[handle] = current().pipe;
  return handle;
}

bool FaultyPlatform::CloseHandle(Handle handle) {
  std::optional<Fault> fault = Begin(PlatformCall::kCloseHandle);
  current().handle = handle;
  // The name has to be read before the entry is erased below; afterwards the record could not tell
  // which pipe was closed.
  if (auto it = pipe_names_.find(handle); it != pipe_names_.end()) current().pipe = it->second;
  bool ok = inner_.CloseHandle(handle);
  // A genuine failure takes precedence over the injected one, and the handle stays in open_
  // because it was not closed.
  if (!ok) {
    TakeInnerError();
    return false;
  }
  // Erased before the fault is reported: the inner handle is closed by now, so a test counting
  // open handles must not see a leak. For a handle CreateFile did not give out, both erasures do
  // nothing.
  open_.erase(handle);
  pipe_names_.erase(handle);
  if (fault) {
    Fail(fault == Fault::kInvalidHandle ? kErrorInvalidHandle : kInjectedOtherError);
    return false;
  }
  return true;
}

bool FaultyPlatform::DeviceIoControl(Handle handle, uint32_t code, const void *in,
                                     uint32_t in_size, void *out, uint32_t out_size,
                                     uint32_t *bytes_returned) {
  std::optional<Fault> fault = Begin(PlatformCall::kDeviceIoControl);
  CallRecord &record = current();
  record.handle = handle;
  record.code = code;
  if (auto it = pipe_names_.find(handle); it != pipe_names_.end()) record.pipe = it->second;
  if (in != nullptr) {
    const auto *bytes = static_cast<const uint8_t *>(in);
    record.input.assign(bytes, bytes + std::min(in_size, kRecordedInputBytes));
  }
  // The two error faults return without the inner call, so the driver never sees the request and
  // neither the output buffer nor *bytes_returned is touched.
  if (fault == Fault::kInvalidHandle) {
    Fail(kErrorInvalidHandle);
    return false;
  }
  if (fault == Fault::kOtherError) {
    Fail(kInjectedOtherError);
    return false;
  }

  // A short answer leaves the bytes it did not cover as they were.
  std::vector<uint8_t> before;
  // The copy must be taken before the inner call overwrites the buffer. The short faults do carry
  // out the request; only its answer is cut afterwards.
  if (fault && out != nullptr) {
    const auto *bytes = static_cast<const uint8_t *>(out);
    before.assign(bytes, bytes + out_size);
  }
  bool ok = inner_.DeviceIoControl(handle, code, in, in_size, out, out_size, bytes_returned);
  CallRecord &done = current();  // the inner call may not reenter, but stay safe
  if (!ok) {
    TakeInnerError();
    return false;
  }
  if (fault == Fault::kShortCount || fault == Fault::kEmptyReply) {
    uint32_t given = *bytes_returned;
    // The test for 0 keeps given - 1 from wrapping round to a huge count.
    uint32_t kept = fault == Fault::kEmptyReply ? 0 : (given == 0 ? 0 : given - 1);
    if (out != nullptr) {
      uint32_t end = std::min(given, out_size);
      // Puts back the bytes beyond the shortened count. If 8 bytes were given, a short count keeps
      // 7 and restores byte 7, and an empty reply restores bytes 0 to 7. The limit `end` keeps the
      // copy inside both buffers even if the count exceeds out_size.
      if (kept < end) std::memcpy(static_cast<uint8_t *>(out) + kept, before.data() + kept, end - kept);
    }
    *bytes_returned = kept;
  }
  done.bytes_returned = *bytes_returned;
  return true;
}

uint32_t FaultyPlatform::TickCount() {
  // The delay comes before the read, so the returned tick already includes the jump. The call
  // itself still counts as ok; without a delay function the fault is recorded but no time passes.
  if (Begin(PlatformCall::kTickCount) && delay_) delay_(kInjectedDelayMillis);
  return inner_.TickCount();
}

void FaultyPlatform::Sleep(uint32_t milliseconds) {
  bool oversleep = Begin(PlatformCall::kSleep).has_value();
  inner_.Sleep(milliseconds);
  // Added after the ordinary sleep: with a 10 ms request the delay function is asked for 3000 ms
  // on top.
  if (oversleep && delay_) delay_(kInjectedDelayMillis);
}

Handle FaultyPlatform::CreateMarker(const char *name, bool *existed) {
  if (Begin(PlatformCall::kCreateMarker)) {
    *existed = false;
    Fail(kInjectedOtherError);
    return nullptr;
  }
  Handle handle = inner_.CreateMarker(name, existed);
  if (handle == nullptr) TakeInnerError();
  return handle;
}

Handle FaultyPlatform::GlobalAlloc(uint32_t flags, uint32_t bytes) {
  if (Begin(PlatformCall::kGlobalAlloc)) {
    Fail(kErrorNotEnoughMemory);
    return nullptr;
  }
  Handle memory = inner_.GlobalAlloc(flags, bytes);
  if (memory == nullptr) TakeInnerError();
  return memory;
}

void *FaultyPlatform::GlobalLock(Handle memory) {
  // The inner lock is not taken on an injected failure, so there is nothing to unlock.
  if (Begin(PlatformCall::kGlobalLock)) {
    Fail(kInjectedOtherError);
    return nullptr;
  }
  void *address = inner_.GlobalLock(memory);
  if (address == nullptr) TakeInnerError();
  return address;
}

Handle FaultyPlatform::GlobalFree(Handle memory) {
  if (Begin(PlatformCall::kGlobalFree)) {
    // Reported as not freed; freed all the same, so that the test leaks nothing.
    inner_.GlobalFree(memory);
    Fail(kInjectedOtherError);
    return memory;
  }
  Handle left = inner_.GlobalFree(memory);
  // Null means freed here; a handle coming back is the failure.
  if (left != nullptr) TakeInnerError();
  return left;
}

bool FaultyPlatform::GetFileVersion(const char *file_name, uint16_t parts[4]) {
  if (Begin(PlatformCall::kGetFileVersion)) {
    Fail(kErrorFileNotFound);
    return false;
  }
  bool ok = inner_.GetFileVersion(file_name, parts);
  // Only the outcome is marked, leaving last_error_ as it was. The injected failure above does set
  // an error.
  if (!ok) current().ok = false;  // no version is no system error
  return ok;
}

}  // namespace kvq::testing
