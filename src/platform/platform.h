// The seam between the library's logic and the operating system.
//
// Every device, time, marker, memory and file-version call that the logic
// makes goes through one Platform object, with the meaning the logic relies
// on rather than the full Windows signature. Linux implements it on POSIX and
// the device host it is given (platform/devices.h); Windows on its own API.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/interface_class.h"
#include "protocol/system_errors.h"

namespace kvq {

// Opaque, pointer-sized, as on Windows. Null means no handle.
using Handle = void *;

// The library's module name. Asked for its version, a platform answers with
// the library's own file, never with a namesake elsewhere.
inline constexpr char kLibraryModuleName[] = "KVQUSBLib.dll";

// CreateFile attributes the logic passes.
inline constexpr uint32_t kFileAttributeNone = 0;
inline constexpr uint32_t kFileAttributeNormal = 0x80;

// GlobalAlloc flags.
inline constexpr uint32_t kGmemMoveable = 0x0002;
inline constexpr uint32_t kGmemDdeShareNoDiscard = 0x2020;  // GMEM_DDESHARE | GMEM_NODISCARD

// A set of present device interfaces of one class (SetupAPI's device
// information set). Null when it could not be obtained.
using DeviceSet = void *;

// One enumerated interface of a set. The platform fills it; the logic only
// hands it back to GetDeviceInterfacePath.
struct DeviceInterface {
  uint32_t index = 0;
  alignas(8) uint8_t opaque[32] = {};
};

// A process named by the platform: its PID and program name.
struct ProcessName {
  uint32_t pid = 0;
  std::string program;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // --- Device interfaces (SetupAPI) ---
  // SetupDiGetClassDevsA for the present interfaces of `cls`.
  virtual DeviceSet OpenDeviceSet(const InterfaceClass &cls) = 0;
  // SetupDiEnumDeviceInterfaces at `index`; false with LastError() set
  // (kErrorNoMoreItems past the last one).
  virtual bool EnumDeviceInterface(DeviceSet set, const InterfaceClass &cls, uint32_t index,
                                   DeviceInterface *iface) = 0;
  // SetupDiGetDeviceInterfaceDetailA, both calls of its size protocol: the
  // interface's device path, or false when the detail cannot be obtained.
  virtual bool GetDeviceInterfacePath(DeviceSet set, const DeviceInterface &iface,
                                      std::string *path) = 0;
  // SetupDiDestroyDeviceInfoList.
  virtual void CloseDeviceSet(DeviceSet set) = 0;

  // --- Files and devices ---
  // CreateFileA with read/write access, shared read/write, OPEN_EXISTING and
  // the given attributes. Null (not INVALID_HANDLE_VALUE) on failure, with
  // LastError() set.
  virtual Handle CreateFile(const char *path, uint32_t attributes) = 0;
  // CloseHandle on a device handle or the marker handle.
  virtual bool CloseHandle(Handle handle) = 0;
  // One synchronous DeviceIoControl without an overlapped structure. `in` and
  // `out` may be the same memory. False with LastError() set on failure.
  virtual bool DeviceIoControl(Handle handle, uint32_t code, const void *in, uint32_t in_size,
                               void *out, uint32_t out_size, uint32_t *bytes_returned) = 0;
  // GetLastError: only a failing call changes it.
  virtual uint32_t LastError() const = 0;

  // --- Time ---
  // GetTickCount: milliseconds, wraps at 2^32.
  virtual uint32_t TickCount() = 0;
  virtual void Sleep(uint32_t milliseconds) = 0;

  // --- Machine-wide marker (a named mapping on Windows) ---
  // Creates the named marker or opens the existing one; *existed tells which.
  // Null when it cannot be had. Closed with CloseHandle.
  virtual Handle CreateMarker(const char *name, bool *existed) = 0;
  // The process the named marker says holds it, when that process can be
  // seen to hold it; false when that cannot be told (the marker records
  // nobody, the process recorded no longer holds it, or the platform's
  // marker records nothing, as on Windows).
  virtual bool MarkerHolder(const char * /*name*/, ProcessName * /*holder*/) { return false; }

  // --- Why a device would not open ---
  // For a device path whose open failed with `error` (ERROR_ACCESS_DENIED,
  // ERROR_BUSY): what stands in the way and the fix, in one sentence, and
  // the process that holds the device when it can be told (else pid 0).
  // Empty when the platform cannot tell more than the error.
  virtual std::string ExplainOpenFailure(const char * /*path*/, uint32_t /*error*/,
                                         ProcessName * /*holder*/) {
    return {};
  }

  // --- Global memory ---
  virtual Handle GlobalAlloc(uint32_t flags, uint32_t bytes) = 0;  // null when it can't be had
  virtual void *GlobalLock(Handle memory) = 0;
  virtual Handle GlobalFree(Handle memory) = 0;  // null on success, the handle on failure

  // --- File version ---
  // The four 16-bit parts a.b.c.d of a file's version; false when the file
  // has no readable version. kLibraryModuleName means the library's own
  // file, wherever it was loaded from; any other name is taken as the caller
  // gave it (a path, or a name the system looks up its usual way).
  virtual bool GetFileVersion(const char *file_name, uint16_t parts[4]) = 0;
};

}  // namespace kvq
