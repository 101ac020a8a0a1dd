#include "platform/posix/posix_platform.h"
#include "platform/descriptors.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "platform/posix/elf_version_note.h"
#include "platform/posix/fork_guard.h"
#include "platform/posix/marker_file.h"

namespace kvq {

namespace {

class SystemMonotonicClock : public Clock {
 public:
  uint64_t NowMicros() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  }
  void SleepMicros(uint64_t micros) override {
    timespec ts{static_cast<time_t>(micros / 1000000u),
                static_cast<long>((micros % 1000000u) * 1000u)};
    while (nanosleep(&ts, &ts) != 0) {
    }
  }
};

// GMEM_ZEROINIT: the block starts zero-filled.
constexpr uint32_t kGmemZeroInit = 0x0040;

// Any object of this module: dladdr finds the module's file from it.
const char kModuleAnchor = 0;

// The absolute path of the file this code was loaded from (the shared
// library, or the program that links the core statically); empty when it
// cannot be told.
std::string OwnModulePath() {
  Dl_info info{};
  if (dladdr(&kModuleAnchor, &info) == 0 || info.dli_fname == nullptr) return {};
  char *resolved = realpath(info.dli_fname, nullptr);
  if (resolved == nullptr) return {};
  std::string path = resolved;
  std::free(resolved);
  return path;
}

// Read-only, and never waiting on a FIFO or a device that was named.
int OpenForReading(const std::string &path) {
  return MoveAboveStandardStreams(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
}

// Marker handles live in a range of their own, far from the host's device
// handles (which count up from 0x1000) and from heap addresses.
constexpr uintptr_t kMarkerHandleBase = uintptr_t{1} << (sizeof(uintptr_t) * 8 - 1);

}  // namespace

Clock &MonotonicClock() {
  // Never destroyed: the library's unload handler may still need the clock
  // after the static destructors of an exiting process have run.
  alignas(SystemMonotonicClock) static unsigned char storage[sizeof(SystemMonotonicClock)];
  static Clock *clock = new (storage) SystemMonotonicClock;
  return *clock;
}

struct PosixPlatform::Impl {
  std::unordered_set<void *> blocks;
  std::unordered_map<uintptr_t, int> markers;  // handle -> descriptor
  uintptr_t next_marker = kMarkerHandleBase;
  std::string module_path;
};

PosixPlatform::PosixPlatform(Clock &clock, std::shared_ptr<DeviceHost> devices,
                             std::string marker_dir)
    : clock_(clock),
      devices_(std::move(devices)),
      marker_dir_(std::move(marker_dir)),
      impl_(std::make_unique<Impl>()) {
  // Found once, at load: a module loaded by a relative path is resolved
  // against the directory it was loaded from.
  impl_->module_path = OwnModulePath();
}

PosixPlatform::~PosixPlatform() {
  for (void *block : impl_->blocks) std::free(block);
  for (const auto &marker : impl_->markers) {
    posix::ForgetHeld(marker.second);
    close(marker.second);
  }
}

// --- Device interfaces and devices: all through the device host ---

DeviceSet PosixPlatform::OpenDeviceSet(const InterfaceClass &cls) {
  if (!devices_) return nullptr;
  return devices_->OpenDeviceSet(cls);
}
bool PosixPlatform::EnumDeviceInterface(DeviceSet set, const InterfaceClass &cls, uint32_t index,
                                        DeviceInterface *iface) {
  return Succeeded(devices_ ? devices_->EnumDeviceInterface(set, cls, index, iface)
                            : kErrorInvalidHandle);
}
bool PosixPlatform::GetDeviceInterfacePath(DeviceSet set, const DeviceInterface &iface,
                                           std::string *path) {
  return Succeeded(devices_ ? devices_->GetDeviceInterfacePath(set, iface, path)
                            : kErrorInvalidHandle);
}
void PosixPlatform::CloseDeviceSet(DeviceSet set) {
  if (devices_) devices_->CloseDeviceSet(set);
}

Handle PosixPlatform::CreateFile(const char *path, uint32_t attributes) {
  uint32_t error = kErrorFileNotFound;
  Handle handle = devices_ ? devices_->CreateFile(path, attributes, &error) : nullptr;
  if (handle == nullptr) last_error_ = error;
  return handle;
}

bool PosixPlatform::CloseHandle(Handle handle) {
  auto marker = impl_->markers.find(reinterpret_cast<uintptr_t>(handle));
  if (marker == impl_->markers.end()) {
    return Succeeded(devices_ ? devices_->CloseHandle(handle) : kErrorInvalidHandle);
  }
  posix::ForgetHeld(marker->second);
  close(marker->second);
  impl_->markers.erase(marker);
  return true;
}

bool PosixPlatform::DeviceIoControl(Handle handle, uint32_t code, const void *in, uint32_t in_size,
                                    void *out, uint32_t out_size, uint32_t *bytes_returned) {
  if (!devices_) {
    last_error_ = kErrorInvalidHandle;
    return false;
  }
  return Succeeded(
      devices_->DeviceIoControl(handle, code, in, in_size, out, out_size, bytes_returned));
}

// --- Time ---

uint32_t PosixPlatform::TickCount() { return clock_.TickCount(); }
void PosixPlatform::Sleep(uint32_t milliseconds) {
  clock_.SleepMicros(uint64_t{milliseconds} * 1000u);
}

// --- Marker ---

Handle PosixPlatform::CreateMarker(const char *name, bool *existed) {
  *existed = false;
  bool held_before = false;
  int fd = OpenMarkerFile(marker_dir_, name, &held_before);
  if (fd < 0) return nullptr;
  try {
    uintptr_t id = impl_->next_marker += 4;
    impl_->markers.emplace(id, fd);
    // A forked child lets go of its copy at once: kept, it would hold the
    // marker for as long as the child lives, also after this process ended.
    posix::HoldForParentOnly(fd);
    *existed = held_before;
    return reinterpret_cast<Handle>(id);
  } catch (const std::bad_alloc &) {
    close(fd);
    return nullptr;
  }
}

bool PosixPlatform::MarkerHolder(const char *name, ProcessName *holder) {
  uint32_t pid = 0;
  std::string program;
  if (!ReadMarkerHolder(marker_dir_, name, &pid, &program)) return false;
  // The holder recorded is this process: no other process holds it in its
  // name (one that may hold it too recorded nothing).
  if (pid == static_cast<uint32_t>(getpid())) return false;
  holder->pid = pid;
  holder->program = program;
  return true;
}

std::string PosixPlatform::ExplainOpenFailure(const char *path, uint32_t error,
                                              ProcessName *holder) {
  if (!devices_) return {};
  return devices_->ExplainOpenFailure(path, error, holder);
}

// --- Global memory: heap blocks, known by a registry of live handles ---

Handle PosixPlatform::GlobalAlloc(uint32_t flags, uint32_t bytes) {
  // A block of 0 bytes is legal and must still have an address of its own.
  size_t size = bytes == 0 ? 1 : bytes;
  void *block = (flags & kGmemZeroInit) != 0 ? std::calloc(1, size) : std::malloc(size);
  if (block == nullptr) {
    last_error_ = kErrorNotEnoughMemory;
    return nullptr;
  }
  try {
    impl_->blocks.insert(block);
  } catch (const std::bad_alloc &) {
    std::free(block);
    last_error_ = kErrorNotEnoughMemory;
    return nullptr;
  }
  return block;
}

void *PosixPlatform::GlobalLock(Handle memory) {
  if (impl_->blocks.count(memory) == 0) {
    last_error_ = kErrorInvalidHandle;
    return nullptr;
  }
  return memory;
}

Handle PosixPlatform::GlobalFree(Handle memory) {
  if (impl_->blocks.erase(memory) == 0) {
    last_error_ = kErrorInvalidHandle;
    return memory;
  }
  std::free(memory);
  return nullptr;
}

// --- File version ---

bool PosixPlatform::GetFileVersion(const char *file_name, uint16_t parts[4]) {
  if (file_name == nullptr || file_name[0] == '\0') return false;
  int fd = -1;
  if (std::strcmp(file_name, kLibraryModuleName) == 0) {
    // Our own file, found from our own address at load; the current
    // directory is never searched for it, so a file of that name there
    // cannot stand in for the library.
    if (impl_->module_path.empty()) return false;
    fd = OpenForReading(impl_->module_path);
  } else {
    // Any other name as the caller gave it: absolute, or relative to the
    // current directory.
    fd = OpenForReading(file_name);
  }
  if (fd < 0) return false;
  bool found = elf::ReadVersionNote(fd, parts);
  close(fd);
  return found;
}

size_t PosixPlatform::OpenMarkerCount() const { return impl_->markers.size(); }
size_t PosixPlatform::LiveGlobalBlockCount() const { return impl_->blocks.size(); }

}  // namespace kvq
