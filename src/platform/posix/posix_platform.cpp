// PENDING (foundation issue): marker and file version are placeholders.
#include "platform/posix/posix_platform.h"

#include <time.h>

#include <cstdlib>
#include <unordered_set>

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
    timespec ts{static_cast<time_t>(micros / 1000000u), static_cast<long>((micros % 1000000u) * 1000u)};
    while (nanosleep(&ts, &ts) != 0) {
    }
  }
};
}  // namespace

Clock &MonotonicClock() {
  static SystemMonotonicClock clock;
  return clock;
}

struct PosixPlatform::Impl {
  std::unordered_set<void *> blocks;
};

PosixPlatform::PosixPlatform(Clock &clock, std::function<void(DeviceRouter &)> bus_loader,
                             std::string marker_dir)
    : clock_(clock),
      router_(&last_error_),
      bus_loader_(std::move(bus_loader)),
      marker_dir_(std::move(marker_dir)),
      impl_(std::make_unique<Impl>()) {}

PosixPlatform::~PosixPlatform() {
  for (void *block : impl_->blocks) std::free(block);
}

void PosixPlatform::LoadBusesOnce() {
  if (buses_loaded_) return;
  buses_loaded_ = true;
  if (bus_loader_) bus_loader_(router_);
}

DeviceSet PosixPlatform::OpenDeviceSet(const InterfaceClass &cls) {
  LoadBusesOnce();
  return router_.OpenDeviceSet(cls);
}
bool PosixPlatform::EnumDeviceInterface(DeviceSet set, const InterfaceClass &cls, uint32_t index,
                                        DeviceInterface *iface) {
  return router_.EnumDeviceInterface(set, cls, index, iface);
}
bool PosixPlatform::GetDeviceInterfacePath(DeviceSet set, const DeviceInterface &iface,
                                           std::string *path) {
  return router_.GetDeviceInterfacePath(set, iface, path);
}
void PosixPlatform::CloseDeviceSet(DeviceSet set) { router_.CloseDeviceSet(set); }

Handle PosixPlatform::CreateFile(const char *path, uint32_t attributes) {
  LoadBusesOnce();
  return router_.CreateFile(path, attributes);
}
bool PosixPlatform::CloseHandle(Handle handle) { return router_.CloseHandle(handle); }
bool PosixPlatform::DeviceIoControl(Handle handle, uint32_t code, const void *in, uint32_t in_size,
                                    void *out, uint32_t out_size, uint32_t *bytes_returned) {
  return router_.DeviceIoControl(handle, code, in, in_size, out, out_size, bytes_returned);
}

uint32_t PosixPlatform::TickCount() { return clock_.TickCount(); }
void PosixPlatform::Sleep(uint32_t milliseconds) { clock_.SleepMicros(uint64_t{milliseconds} * 1000u); }

Handle PosixPlatform::CreateMarker(const char *, bool *existed) {
  *existed = false;
  return nullptr;
}

Handle PosixPlatform::GlobalAlloc(uint32_t, uint32_t bytes) {
  void *block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) {
    last_error_ = kErrorNotEnoughMemory;
    return nullptr;
  }
  impl_->blocks.insert(block);
  return block;
}
void *PosixPlatform::GlobalLock(Handle memory) {
  return impl_->blocks.count(memory) ? memory : nullptr;
}
Handle PosixPlatform::GlobalFree(Handle memory) {
  if (impl_->blocks.erase(memory) == 0) {
    last_error_ = kErrorInvalidHandle;
    return memory;
  }
  std::free(memory);
  return nullptr;
}

bool PosixPlatform::GetFileVersion(const char *, uint16_t *) { return false; }

size_t PosixPlatform::OpenMarkerCount() const { return 0; }
size_t PosixPlatform::LiveGlobalBlockCount() const { return impl_->blocks.size(); }

}  // namespace kvq
