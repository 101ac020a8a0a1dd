#include "platform/win32/win32_platform.h"

// clang-format off
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <setupapi.h>
#include <winver.h>
// clang-format on
// The seam's members carry the plain names; the API's A/W macros would
// rename them in this file only.
#undef CreateFile

#include <cstring>
#include <vector>

namespace kvq {
namespace {

static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) <= sizeof(DeviceInterface::opaque));
static_assert(kErrorAlreadyExists == ERROR_ALREADY_EXISTS);
static_assert(kErrorNoMoreItems == ERROR_NO_MORE_ITEMS);
static_assert(kErrorInvalidHandle == ERROR_INVALID_HANDLE);
static_assert(kFileAttributeNormal == FILE_ATTRIBUTE_NORMAL);
static_assert(kGmemMoveable == GMEM_MOVEABLE);
static_assert(kGmemDdeShareNoDiscard == (GMEM_DDESHARE | GMEM_NODISCARD));

GUID ToGuid(const InterfaceClass &cls) {
  GUID guid;
  guid.Data1 = cls.data1;
  guid.Data2 = cls.data2;
  guid.Data3 = cls.data3;
  std::memcpy(guid.Data4, cls.data4, sizeof guid.Data4);
  return guid;
}

SP_DEVICE_INTERFACE_DATA ToInterfaceData(const DeviceInterface &iface) {
  SP_DEVICE_INTERFACE_DATA data;
  std::memcpy(&data, iface.opaque, sizeof data);
  return data;
}

// The device host numbers its handles itself, and the system's handles may
// take the same values; a routed handle carries a bit that no system handle
// has, so that each handle goes back to whoever made it.
constexpr uintptr_t kRoutedBit = uintptr_t{1} << (sizeof(uintptr_t) * 8 - 2);

bool IsRouted(Handle handle) { return (reinterpret_cast<uintptr_t>(handle) & kRoutedBit) != 0; }
Handle ToHost(Handle handle) {
  return reinterpret_cast<Handle>(reinterpret_cast<uintptr_t>(handle) & ~kRoutedBit);
}
Handle FromHost(Handle handle) {
  if (handle == nullptr) return nullptr;
  return reinterpret_cast<Handle>(reinterpret_cast<uintptr_t>(handle) | kRoutedBit);
}

// The file this code is linked into (the DLL, or a test program); empty
// when it cannot be had.
std::string OwnModulePath() {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(&OwnModulePath), &module)) {
    return {};
  }
  char path[MAX_PATH];
  DWORD length = ::GetModuleFileNameA(module, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  return std::string(path, length);
}

// The library's own module name (file names compare without case here)
// means the DLL's own file, wherever it was loaded from, so that the library
// reads its own version rather than that of a namesake the system's search
// would find first. Any other name goes to the system's version calls as the
// caller gave it, and the system's search order applies.
std::string VersionFilePath(const char *file_name) {
  if (_stricmp(file_name, kLibraryModuleName) == 0) {
    std::string own = OwnModulePath();
    if (!own.empty()) return own;
  }
  return file_name;
}

}  // namespace

Win32Platform::Win32Platform(std::shared_ptr<DeviceHost> devices)
    : clock_(nullptr), devices_(std::move(devices)) {}

Win32Platform::Win32Platform(Clock &clock, std::shared_ptr<DeviceHost> devices,
                             std::string marker_prefix)
    : clock_(&clock), devices_(std::move(devices)), marker_prefix_(std::move(marker_prefix)) {}

// Markers still open are closed with the platform; blocks stay, since the
// client owns them and may still use them.
Win32Platform::~Win32Platform() {
  for (Handle marker : markers_) ::CloseHandle(marker);
}

bool Win32Platform::DevicesRouted() { return devices_ && devices_->Serving(); }

uint32_t Win32Platform::CaptureLastError() {
  last_error_ = ::GetLastError();
  return last_error_;
}

// --- Device interfaces ---

DeviceSet Win32Platform::OpenDeviceSet(const InterfaceClass &cls) {
  if (DevicesRouted()) return devices_->OpenDeviceSet(cls);
  GUID guid = ToGuid(cls);
  HDEVINFO set =
      ::SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    CaptureLastError();
    return nullptr;
  }
  return set;
}

bool Win32Platform::EnumDeviceInterface(DeviceSet set, const InterfaceClass &cls, uint32_t index,
                                        DeviceInterface *iface) {
  if (DevicesRouted()) return Succeeded(devices_->EnumDeviceInterface(set, cls, index, iface));
  if (set == nullptr) {
    last_error_ = kErrorInvalidHandle;
    return false;
  }
  GUID guid = ToGuid(cls);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  if (!::SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &data)) {
    CaptureLastError();
    return false;
  }
  iface->index = index;
  std::memcpy(iface->opaque, &data, sizeof data);
  return true;
}

// The detail comes in two calls: the first, without a buffer, tells the size
// the second needs.
bool Win32Platform::GetDeviceInterfacePath(DeviceSet set, const DeviceInterface &iface,
                                           std::string *path) {
  if (DevicesRouted()) return Succeeded(devices_->GetDeviceInterfacePath(set, iface, path));
  if (set == nullptr) {
    last_error_ = kErrorInvalidHandle;
    return false;
  }
  SP_DEVICE_INTERFACE_DATA data = ToInterfaceData(iface);
  DWORD required = 0;
  if (!::SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr) &&
      CaptureLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return false;
  }
  constexpr DWORD kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
  if (required <= kPathOffset) {  // no size to go by
    last_error_ = kErrorInvalidParameter;
    return false;
  }
  // Words, so that the record's size field is aligned.
  std::vector<DWORD> buffer((required + sizeof(DWORD) - 1) / sizeof(DWORD));
  auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A *>(buffer.data());
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  if (!::SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr)) {
    CaptureLastError();
    return false;
  }
  const char *text = detail->DevicePath;
  path->assign(text, strnlen(text, required - kPathOffset));
  return true;
}

void Win32Platform::CloseDeviceSet(DeviceSet set) {
  if (DevicesRouted()) {
    devices_->CloseDeviceSet(set);
    return;
  }
  if (set != nullptr && !::SetupDiDestroyDeviceInfoList(set)) CaptureLastError();
}

// --- Files and devices ---

Handle Win32Platform::CreateFile(const char *path, uint32_t attributes) {
  if (DevicesRouted()) {
    uint32_t error = kErrorFileNotFound;
    Handle handle = devices_->CreateFile(path, attributes, &error);
    if (handle == nullptr) last_error_ = error;
    return FromHost(handle);
  }
  HANDLE handle = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                attributes, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    CaptureLastError();
    return nullptr;
  }
  return handle;
}

bool Win32Platform::CloseHandle(Handle handle) {
  if (IsRouted(handle)) {
    return Succeeded(devices_ ? devices_->CloseHandle(ToHost(handle)) : kErrorInvalidHandle);
  }
  if (!::CloseHandle(handle)) {
    CaptureLastError();
    return false;
  }
  markers_.erase(handle);
  return true;
}

bool Win32Platform::DeviceIoControl(Handle handle, uint32_t code, const void *in,
                                    uint32_t in_size, void *out, uint32_t out_size,
                                    uint32_t *bytes_returned) {
  if (IsRouted(handle)) {
    if (!devices_) {
      last_error_ = kErrorInvalidHandle;
      return false;
    }
    return Succeeded(devices_->DeviceIoControl(ToHost(handle), code, in, in_size, out, out_size,
                                               bytes_returned));
  }
  DWORD returned = 0;
  BOOL ok = ::DeviceIoControl(handle, code, const_cast<void *>(in), in_size, out, out_size,
                              &returned, nullptr);
  if (!ok) CaptureLastError();
  if (bytes_returned != nullptr) *bytes_returned = returned;
  return ok != FALSE;
}

// --- Time ---

uint32_t Win32Platform::TickCount() {
  return clock_ != nullptr ? clock_->TickCount() : ::GetTickCount();
}

void Win32Platform::Sleep(uint32_t milliseconds) {
  if (clock_ != nullptr) {
    clock_->SleepMicros(uint64_t{milliseconds} * 1000u);
  } else {
    ::Sleep(milliseconds);
  }
}

// --- Marker ---

// A one-byte mapping backed by the paging file: it is never mapped, only its
// existence counts, and the system tells whether it existed already.
Handle Win32Platform::CreateMarker(const char *name, bool *existed) {
  *existed = false;
  std::string full_name = marker_prefix_ + name;
  HANDLE mapping = ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1,
                                        full_name.c_str());
  DWORD error = ::GetLastError();
  if (mapping == nullptr) {
    last_error_ = error;
    return nullptr;
  }
  *existed = error == ERROR_ALREADY_EXISTS;
  markers_.insert(mapping);
  return mapping;
}

// --- Global memory ---

Handle Win32Platform::GlobalAlloc(uint32_t flags, uint32_t bytes) {
  HGLOBAL memory = ::GlobalAlloc(flags, bytes);
  if (memory == nullptr) {
    CaptureLastError();
    return nullptr;
  }
  blocks_.insert(memory);
  return memory;
}

void *Win32Platform::GlobalLock(Handle memory) {
  if (blocks_.count(memory) == 0) {
    last_error_ = kErrorInvalidHandle;
    return nullptr;
  }
  void *address = ::GlobalLock(memory);
  if (address == nullptr) CaptureLastError();
  return address;
}

Handle Win32Platform::GlobalFree(Handle memory) {
  if (blocks_.count(memory) == 0) {
    last_error_ = kErrorInvalidHandle;
    return memory;
  }
  HGLOBAL result = ::GlobalFree(memory);
  if (result != nullptr) {
    CaptureLastError();
    return result;
  }
  blocks_.erase(memory);
  return nullptr;
}

// --- File version ---

// The version resource goes into a movable global block that is freed before
// returning; only the fixed block's two file-version words are read.
bool Win32Platform::GetFileVersion(const char *file_name, uint16_t parts[4]) {
  std::string path = VersionFilePath(file_name);
  DWORD ignored = 0;
  DWORD size = ::GetFileVersionInfoSizeA(path.c_str(), &ignored);
  if (size == 0) {
    CaptureLastError();
    return false;
  }
  HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, size);
  if (block == nullptr) {
    CaptureLastError();
    return false;
  }
  bool found = false;
  void *data = ::GlobalLock(block);
  if (data != nullptr && ::GetFileVersionInfoA(path.c_str(), 0, size, data)) {
    void *value = nullptr;
    UINT length = 0;
    if (::VerQueryValueA(data, "\\", &value, &length) && value != nullptr &&
        length >= sizeof(VS_FIXEDFILEINFO)) {
      const auto *fixed = static_cast<const VS_FIXEDFILEINFO *>(value);
      if (fixed->dwSignature == 0xFEEF04BDu) {
        parts[0] = HIWORD(fixed->dwFileVersionMS);
        parts[1] = LOWORD(fixed->dwFileVersionMS);
        parts[2] = HIWORD(fixed->dwFileVersionLS);
        parts[3] = LOWORD(fixed->dwFileVersionLS);
        found = true;
      }
    }
  }
  if (!found) CaptureLastError();
  if (data != nullptr) ::GlobalUnlock(block);
  ::GlobalFree(block);
  return found;
}

}  // namespace kvq
