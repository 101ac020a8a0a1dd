#include "platform/device_router.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "protocol/driver_interface.h"

namespace kvq {
namespace {

// Bytes as lowercase hex with no separators.
std::string Hex(const void *data, uint32_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size_t{size} * 2);
  const auto *bytes = static_cast<const uint8_t *>(data);
  for (uint32_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

std::string HandleText(Handle handle) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", handle);
  return text;
}

// The request's name, or "IOCTL_0x<code>" for a code the driver does not
// define.
std::string ControlName(uint32_t code) {
  if (const char *name = DriverControlName(code)) return name;
  char text[24];
  std::snprintf(text, sizeof text, "IOCTL_0x%08x", static_cast<unsigned>(code));
  return text;
}

// The last path component after a backslash, or the whole path.
std::string PipeName(const std::string &path) {
  size_t cut = path.rfind('\\');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

struct DeviceRouter::Impl {
  struct Set {
    InterfaceClass cls;
    std::vector<InterfaceEntry> entries;
  };
  struct File {
    std::unique_ptr<DeviceFile> file;
    std::string path;
    std::string pipe;
  };
  std::unordered_map<uintptr_t, Set> sets;
  // The open handles: a few (a card's pipes), so a scan finds one sooner
  // than a hash would, and nothing on the way changes.
  struct Open {
    uintptr_t id;
    DeviceFile *device;  // file->file, one step nearer
    std::unique_ptr<File> file;
  };
  std::vector<Open> files;
  uintptr_t next_set = 0x5e70000;
  // Handles count up and are never reused, so a stale handle stays invalid.
  uintptr_t next_handle = 0x1000;
  std::shared_ptr<TraceSink> trace;

  using Files = decltype(files);
  Files::iterator FindFile(Handle handle) {
    const auto id = reinterpret_cast<uintptr_t>(handle);
    return std::find_if(files.begin(), files.end(), [id](const Open &f) { return f.id == id; });
  }

  // The trace is best effort: a line that cannot be made (memory ran out)
  // is left out and never fails the call it describes, so that a handle is
  // never opened or closed without the caller learning of it.
  template <typename MakeLine>
  void Trace(MakeLine make_line) noexcept {
    if (!trace) return;
    try {
      trace->Line(make_line());
    } catch (...) {
    }
  }
};

DeviceRouter::DeviceRouter(uint32_t *last_error)
    : impl_(std::make_unique<Impl>()), last_error_(last_error) {}

DeviceRouter::~DeviceRouter() = default;

void DeviceRouter::LoadBusesOnce(const std::function<void(DeviceRouter &)> &loader) {
  if (buses_loaded_) return;
  if (loader) {
    try {
      loader(*this);
    } catch (...) {
      buses_.clear();
      throw;
    }
  }
  buses_loaded_ = true;
}

void DeviceRouter::AddBus(std::shared_ptr<DeviceBus> bus) { buses_.push_back(std::move(bus)); }

void DeviceRouter::SetTrace(std::shared_ptr<TraceSink> trace) { impl_->trace = std::move(trace); }

DeviceSet DeviceRouter::OpenDeviceSet(const InterfaceClass &cls) {
  Impl::Set set{cls, {}};
  for (auto &bus : buses_) bus->ListInterfaces(cls, &set.entries);
  uintptr_t id = impl_->next_set += 0x10;
  impl_->sets.emplace(id, std::move(set));
  return reinterpret_cast<DeviceSet>(id);
}

bool DeviceRouter::EnumDeviceInterface(DeviceSet set, const InterfaceClass &cls, uint32_t index,
                                       DeviceInterface *iface) {
  auto it = impl_->sets.find(reinterpret_cast<uintptr_t>(set));
  if (it == impl_->sets.end()) {
    *last_error_ = kErrorInvalidHandle;
    return false;
  }
  const auto &entries = it->second.entries;
  if (!(cls == it->second.cls) || index >= entries.size()) {
    *last_error_ = kErrorNoMoreItems;
    return false;
  }
  if (entries[index].enum_error != 0) {
    *last_error_ = entries[index].enum_error;
    return false;
  }
  iface->index = index;
  return true;
}

bool DeviceRouter::GetDeviceInterfacePath(DeviceSet set, const DeviceInterface &iface,
                                          std::string *path) {
  auto it = impl_->sets.find(reinterpret_cast<uintptr_t>(set));
  if (it == impl_->sets.end()) {
    *last_error_ = kErrorInvalidHandle;
    return false;
  }
  const auto &entries = it->second.entries;
  if (iface.index >= entries.size() || entries[iface.index].detail_fails) {
    *last_error_ = kErrorInvalidParameter;
    return false;
  }
  *path = entries[iface.index].path;
  return true;
}

void DeviceRouter::CloseDeviceSet(DeviceSet set) {
  impl_->sets.erase(reinterpret_cast<uintptr_t>(set));
}

Handle DeviceRouter::CreateFile(const char *path, uint32_t /*attributes*/) {
  std::string name = path;
  for (auto &bus : buses_) {
    if (!bus->Owns(name)) continue;
    uint32_t error = kErrorFileNotFound;
    std::unique_ptr<DeviceFile> file = bus->Open(name, &error);
    if (!file) {
      if (error == 0) error = kErrorFileNotFound;
      *last_error_ = error;
      impl_->Trace([&] { return "open " + name + " error " + std::to_string(error); });
      return nullptr;
    }
    uintptr_t id = impl_->next_handle += 4;
    Handle handle = reinterpret_cast<Handle>(id);
    DeviceFile *device = file.get();
    impl_->files.push_back(Impl::Open{
        id, device, std::make_unique<Impl::File>(Impl::File{std::move(file), name, PipeName(name)})});
    impl_->Trace([&] { return "open " + name + " ok " + HandleText(handle); });
    return handle;
  }
  *last_error_ = kErrorFileNotFound;
  impl_->Trace([&] { return "open " + name + " error " + std::to_string(kErrorFileNotFound); });
  return nullptr;
}

std::string DeviceRouter::ExplainOpenFailure(const char *path, uint32_t error,
                                             ProcessName *holder) {
  std::string name = path;
  for (auto &bus : buses_) {
    if (bus->Owns(name)) return bus->ExplainOpenFailure(name, error, holder);
  }
  return {};
}

bool DeviceRouter::Owns(Handle handle) const {
  return impl_->FindFile(handle) != impl_->files.end();
}

bool DeviceRouter::CloseHandle(Handle handle) {
  auto it = impl_->FindFile(handle);
  if (it == impl_->files.end()) {
    *last_error_ = kErrorInvalidHandle;
    return false;
  }
  // The file closes before the call returns, as it always did.
  std::unique_ptr<Impl::File> closing = std::move(it->file);
  impl_->files.erase(it);
  closing.reset();
  impl_->Trace([&] { return "close " + HandleText(handle); });
  return true;
}

bool DeviceRouter::DeviceIoControl(Handle handle, uint32_t code, const void *in, uint32_t in_size,
                                   void *out, uint32_t out_size, uint32_t *bytes_returned) {
  auto it = impl_->FindFile(handle);
  if (it == impl_->files.end()) {
    *last_error_ = kErrorInvalidHandle;
    if (impl_->trace) {
      impl_->Trace([&] {
        return "? " + ControlName(code) + " in=" + Hex(in, in ? in_size : 0) + " out= error " +
               std::to_string(kErrorInvalidHandle);
      });
    }
    return false;
  }
  uint32_t returned = 0;
  if (!impl_->trace) {
    // The usual request: nothing to trace, nothing to build.
    uint32_t error = it->device->Control(code, in, in_size, out, out_size, &returned);
    if (bytes_returned) *bytes_returned = error == 0 ? returned : 0;
    if (error != 0) {
      *last_error_ = error;
      return false;
    }
    return true;
  }
  // The input is traced before the request, since in and out may be the
  // same memory.
  std::string input = Hex(in, in ? in_size : 0);
  Impl::File &f = *it->file;
  uint32_t error = f.file->Control(code, in, in_size, out, out_size, &returned);
  if (bytes_returned) *bytes_returned = error == 0 ? returned : 0;
  impl_->Trace([&] {
    uint32_t shown = error == 0 ? std::min<uint32_t>(std::min(returned, out_size), 64) : 0;
    std::string line = f.pipe + " " + ControlName(code) +
                       " in=" + input + " out=" + Hex(out, out ? shown : 0);
    line += error == 0 ? " ok " + std::to_string(returned) : " error " + std::to_string(error);
    return line;
  });
  if (error != 0) {
    *last_error_ = error;
    return false;
  }
  return true;
}

size_t DeviceRouter::OpenHandleCount() const { return impl_->files.size(); }

}  // namespace kvq
