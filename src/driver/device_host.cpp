#include "driver/device_host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "protocol/build_constants.h"
#include "protocol/driver_interface.h"

namespace kvq::driver {
namespace {

constexpr uint32_t kNoLimit = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kNeverIdle = 0;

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

// The pipe `path` names: 0..2 when it ends in a backslash and a pipe name,
// else kDevicePath; *device_path the card's path. False for "".
bool SplitPath(std::string_view path, std::string *device_path, int *pipe) {
  if (path.empty()) return false;
  size_t cut = path.rfind(kPipeSeparator);
  if (cut != std::string_view::npos && cut > 0) {
    std::string_view name = path.substr(cut + 1);
    for (int i = 0; i < kPipeCount; ++i) {
      if (name == kPipeNames[i]) {
        *device_path = std::string(path.substr(0, cut));
        *pipe = i;
        return true;
      }
    }
  }
  *device_path = std::string(path);
  *pipe = kDevicePath;
  return true;
}

bool IsBufferRead(uint32_t code) {
  return code == IOCTL_READ_BUFFER || code == IOCTL_READ_LAST_BUFFER;
}

// One open card: its driver, shared by every handle of that plug.
struct OpenCard {
  std::unique_ptr<CardDriver> driver;
  int handles = 0;
  int stream_handles = 0;
};

}  // namespace

bool UsbDeviceHost::Route::Straight(uint32_t code) const {
  return tap == nullptr || (IsBufferRead(code) && *idle_word == idle_key);
}

struct UsbDeviceHost::Impl {
  struct Set {
    InterfaceClass cls;
    std::vector<InterfaceEntry> entries;
  };
  // What a handle holds besides what every request reads.
  struct File {
    std::string path;
    std::string pipe_name;
    std::string device_path;
    int pipe = kDevicePath;
    std::shared_ptr<OpenCard> card;
    std::unique_ptr<RequestTap> tap;
  };
  // One open handle: what a request reads (file->card->driver, file->pipe,
  // file->tap), one step nearer than in its file.
  struct Entry {
    uintptr_t id;
    Route route;
    std::unique_ptr<File> file;
  };

  explicit Impl(std::function<void(UsbDeviceHost &)> l) : loader(std::move(l)) {}

  std::function<void(UsbDeviceHost &)> loader;
  bool loaded = false;
  std::vector<std::shared_ptr<CardBus>> buses;
  std::shared_ptr<TraceSink> trace;

  std::unordered_map<uintptr_t, Set> sets;
  uintptr_t next_set = 0x5e70000;
  // The open handles: a few (a card's pipes), so a scan finds one sooner
  // than a hash would, and nothing on the way changes.
  std::vector<Entry> files;
  // Handles count up and are never reused, so a stale handle stays invalid.
  uintptr_t next_handle = 0x1000;

  // The cards' side, which a closing handle changes.
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<OpenCard>, std::less<>> cards;
  // Cards this process has claimed before: the first claim clears the halts
  // another program may have left; later ones rely on the driver clearing
  // each halt it meets.
  std::set<std::string, std::less<>> claimed;
  // What the drivers learnt of each card, kept while the pipes are closed.
  std::map<std::string, std::shared_ptr<CardMemory>, std::less<>> memories;

  Entry *Find(Handle handle) {
    const auto id = reinterpret_cast<uintptr_t>(handle);
    for (Entry &open : files) {
      if (open.id == id) return &open;
    }
    return nullptr;
  }
  const Entry *Find(Handle handle) const { return const_cast<Impl *>(this)->Find(handle); }

  std::shared_ptr<CardMemory> MemoryOf(const std::string &device_path) {
    std::lock_guard<std::mutex> hold(mu);
    std::shared_ptr<CardMemory> &memory = memories[device_path];
    if (!memory) memory = std::make_shared<CardMemory>();
    return memory;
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

  std::unique_ptr<File> OpenFile(CardBus &bus, std::string_view path, uint32_t *error);
  void Close(std::unique_ptr<File> file);
  // The requests off the usual path, out of line.
  [[gnu::noinline]] static uint32_t Tapped(const Route &open, uint32_t code, const void *in,
                                           uint32_t in_size, void *out, uint32_t out_size,
                                           uint32_t *returned);
  [[gnu::noinline]] uint32_t Traced(Entry *open, uint32_t code, const void *in, uint32_t in_size,
                                    void *out, uint32_t out_size, uint32_t *bytes_returned);
};

// A card's device path or one of its pipes, on the card's driver: the one
// of that plug, or a new one. Everything that can fail comes before the
// card counts the handle.
std::unique_ptr<UsbDeviceHost::Impl::File> UsbDeviceHost::Impl::OpenFile(CardBus &bus,
                                                                   std::string_view path,
                                                                   uint32_t *error) {
  auto file = std::make_unique<File>();
  if (!SplitPath(path, &file->device_path, &file->pipe)) {
    *error = kErrorFileNotFound;
    return nullptr;
  }
  file->path = std::string(path);
  file->pipe_name = PipeName(file->path);
  const std::string &device_path = file->device_path;
  if (uint32_t refused = bus.OpenTap(device_path, file->pipe, &file->tap); refused != 0) {
    *error = refused;
    return nullptr;
  }
  std::shared_ptr<OpenCard> card;
  {
    std::lock_guard<std::mutex> hold(mu);
    auto it = cards.find(device_path);
    if (it != cards.end() && !it->second->driver->gone()) card = it->second;
  }
  if (!card) {
    // A new plug, or the first handle: open the device and make its driver.
    std::unique_ptr<UsbTransport> transport = bus.OpenTransport(device_path, error);
    if (!transport) {
      if (*error == 0) *error = kErrorFileNotFound;
      return nullptr;
    }
    DriverOptions options = bus.OptionsFor(device_path);
    options.memory = MemoryOf(device_path);
    std::unique_ptr<CardDriver> driver = CardDriver::Create(std::move(transport), options, error);
    if (!driver) return nullptr;
    bool first_claim;
    {
      std::lock_guard<std::mutex> hold(mu);
      first_claim = claimed.insert(device_path).second;
    }
    if (first_claim) {
      if (uint32_t cleared = driver->ClearHalts(); cleared != 0) {
        // Not cleared: the next claim tries again. A card that went is not
        // there to open; one that refused the request is opened all the
        // same, and its driver clears a halt when it meets one.
        std::lock_guard<std::mutex> hold(mu);
        claimed.erase(device_path);
        if (cleared == kErrorDeviceNotConnected) {
          *error = kErrorFileNotFound;
          return nullptr;
        }
      }
    }
    card = std::make_shared<OpenCard>();
    card->driver = std::move(driver);
    std::lock_guard<std::mutex> hold(mu);
    cards[device_path] = card;
  }
  std::lock_guard<std::mutex> hold(mu);
  ++card->handles;
  if (file->pipe == kStreamPipe) ++card->stream_handles;
  file->card = std::move(card);
  return file;
}

void UsbDeviceHost::Impl::Close(std::unique_ptr<File> file) {
  std::unique_ptr<CardDriver> closing;
  {
    std::lock_guard<std::mutex> hold(mu);
    OpenCard &card = *file->card;
    --card.handles;
    bool last_stream = file->pipe == kStreamPipe && --card.stream_handles == 0;
    if (card.handles == 0) {
      auto it = cards.find(file->device_path);
      if (it != cards.end() && it->second == file->card) cards.erase(it);
      closing = std::move(card.driver);
    } else if (last_stream) {
      // Closing the last handle on the stream pipe ends the driver's stream.
      card.driver->StreamPipeClosed();
    }
  }
  closing.reset();  // outside the lock: it waits for its transfers
  file->card.reset();
  file->tap.reset();  // the tap goes after the driver's handle, as the card counts them
}

// The request through the handle's tap: the tap's rules first, then the
// driver, then what the tap makes of the answer.
uint32_t UsbDeviceHost::Impl::Tapped(const Route &open, uint32_t code, const void *in,
                                     uint32_t in_size, void *out, uint32_t out_size,
                                     uint32_t *returned) {
  *returned = 0;
  uint32_t limit = kNoLimit;
  uint32_t error = open.tap->Before(code, static_cast<const uint8_t *>(in), in_size, &limit);
  if (error != 0) return error;
  auto *output = static_cast<uint8_t *>(out);
  if (output == nullptr) out_size = 0;
  if (limit == kNoLimit || limit >= out_size) {
    error = open.driver->Control(open.pipe, code, in, in_size, out, out_size, returned);
    if (error != 0) return error;
    if (!IsBufferRead(code)) open.tap->After(code, output, out_size);
    *returned = std::min(*returned, limit);
    return 0;
  }
  // A cut answer: only its first `limit` bytes reach the caller (a test's
  // rule, so the copy it costs does not matter).
  std::vector<uint8_t> answer(out_size);
  error = open.driver->Control(open.pipe, code, in, in_size, answer.data(), out_size, returned);
  if (error != 0) return error;
  open.tap->After(code, answer.data(), out_size);
  uint32_t n = std::min({*returned, limit, out_size});
  if (n > 0) std::memcpy(output, answer.data(), n);
  *returned = std::min(*returned, limit);
  return 0;
}

UsbDeviceHost::UsbDeviceHost(std::function<void(UsbDeviceHost &)> loader)
    : impl_(std::make_unique<Impl>(std::move(loader))) {}

UsbDeviceHost::~UsbDeviceHost() {
  // Handles still open close with the host, their drivers with them.
  stream_ = StreamHandle{};
  std::vector<Impl::Entry> open = std::move(impl_->files);
  impl_->files.clear();
  for (Impl::Entry &o : open) impl_->Close(std::move(o.file));
}

void UsbDeviceHost::LoadBusesOnce() {
  if (impl_->loaded) return;
  if (impl_->loader) {
    try {
      impl_->loader(*this);
    } catch (...) {
      impl_->buses.clear();
      throw;
    }
  }
  impl_->loaded = true;
}

void UsbDeviceHost::AddBus(std::shared_ptr<CardBus> bus) { impl_->buses.push_back(std::move(bus)); }

void UsbDeviceHost::SetTrace(std::shared_ptr<TraceSink> trace) {
  impl_->trace = std::move(trace);
  stream_ = StreamHandle{};  // every request is traced from now on
}

bool UsbDeviceHost::HasBuses() const { return !impl_->buses.empty(); }

size_t UsbDeviceHost::open_drivers() const {
  std::lock_guard<std::mutex> hold(impl_->mu);
  return impl_->cards.size();
}

bool UsbDeviceHost::Serving() {
  LoadBusesOnce();
  return HasBuses();
}

// --- Device interfaces: the cards, under the card's interface class only ---

DeviceSet UsbDeviceHost::OpenDeviceSet(const InterfaceClass &cls) {
  LoadBusesOnce();
  Impl::Set set{cls, {}};
  if (cls == CardInterfaceClass) {
    for (auto &bus : impl_->buses) bus->ListCards(&set.entries);
  }
  uintptr_t id = impl_->next_set += 0x10;
  impl_->sets.emplace(id, std::move(set));
  return reinterpret_cast<DeviceSet>(id);
}

uint32_t UsbDeviceHost::EnumDeviceInterface(DeviceSet set, const InterfaceClass &cls,
                                            uint32_t index, DeviceInterface *iface) {
  auto it = impl_->sets.find(reinterpret_cast<uintptr_t>(set));
  if (it == impl_->sets.end()) return kErrorInvalidHandle;
  const auto &entries = it->second.entries;
  if (!(cls == it->second.cls) || index >= entries.size()) return kErrorNoMoreItems;
  if (entries[index].enum_error != 0) return entries[index].enum_error;
  iface->index = index;
  return 0;
}

uint32_t UsbDeviceHost::GetDeviceInterfacePath(DeviceSet set, const DeviceInterface &iface,
                                               std::string *path) {
  auto it = impl_->sets.find(reinterpret_cast<uintptr_t>(set));
  if (it == impl_->sets.end()) return kErrorInvalidHandle;
  const auto &entries = it->second.entries;
  if (iface.index >= entries.size() || entries[iface.index].detail_fails) {
    return kErrorInvalidParameter;
  }
  *path = entries[iface.index].path;
  return 0;
}

void UsbDeviceHost::CloseDeviceSet(DeviceSet set) {
  impl_->sets.erase(reinterpret_cast<uintptr_t>(set));
}

// --- Handles ---

Handle UsbDeviceHost::CreateFile(const char *path, uint32_t /*attributes*/, uint32_t *error) {
  LoadBusesOnce();
  std::string name = path;
  for (auto &bus : impl_->buses) {
    if (!bus->Owns(name)) continue;
    uint32_t failed = kErrorFileNotFound;
    // Room for the handle first: once the card is open, nothing fails.
    impl_->files.reserve(impl_->files.size() + 1);
    std::unique_ptr<Impl::File> file = impl_->OpenFile(*bus, name, &failed);
    if (!file) {
      if (failed == 0) failed = kErrorFileNotFound;
      *error = failed;
      impl_->Trace([&] { return "open " + name + " error " + std::to_string(failed); });
      return nullptr;
    }
    uintptr_t id = impl_->next_handle += 4;
    Handle handle = reinterpret_cast<Handle>(id);
    CardDriver *driver = file->card->driver.get();
    RequestTap *tap = file->tap.get();
    int pipe = file->pipe;
    // A tap without an idle word is never idle: its key is never the word's.
    const uint64_t *word = tap && tap->idle_word() ? tap->idle_word() : &kNeverIdle;
    uint64_t key = tap && tap->idle_word() ? tap->idle_key() : kNeverIdle + 1;
    const Route route{driver, pipe, tap, word, key};
    impl_->files.push_back(Impl::Entry{id, route, std::move(file)});
    if (pipe == kStreamPipe && !impl_->trace) stream_ = StreamHandle{id, route};
    impl_->Trace([&] { return "open " + name + " ok " + HandleText(handle); });
    return handle;
  }
  *error = kErrorFileNotFound;
  impl_->Trace([&] { return "open " + name + " error " + std::to_string(kErrorFileNotFound); });
  return nullptr;
}

bool UsbDeviceHost::Owns(Handle handle) const {
  return impl_->Find(handle) != nullptr;
}

uint32_t UsbDeviceHost::CloseHandle(Handle handle) {
  Impl::Entry *open = impl_->Find(handle);
  if (open == nullptr) return kErrorInvalidHandle;
  if (stream_.id == open->id) stream_ = StreamHandle{};
  // The handle closes before the call returns.
  std::unique_ptr<Impl::File> closing = std::move(open->file);
  impl_->files.erase(impl_->files.begin() + (open - impl_->files.data()));
  impl_->Close(std::move(closing));
  impl_->Trace([&] { return "close " + HandleText(handle); });
  return 0;
}

uint32_t UsbDeviceHost::DeviceIoControl(Handle handle, uint32_t code, const void *in,
                                        uint32_t in_size, void *out, uint32_t out_size,
                                        uint32_t *bytes_returned) {
  const auto id = reinterpret_cast<uintptr_t>(handle);
  const Route *route = nullptr;
  if (id != 0 && id == stream_.id) {
    route = &stream_.route;  // a stream's handle: no look through the table
  } else {
    Impl::Entry *open = impl_->Find(handle);
    // The usual request: a handle of ours, nothing to trace, and no tap or
    // one that lets a buffer read go by. Everything else is kept out of
    // this path, so that it stays short.
    if (open == nullptr || impl_->trace) {
      return impl_->Traced(open, code, in, in_size, out, out_size, bytes_returned);
    }
    route = &open->route;
  }
  if (route->Straight(code)) {
    // The driver's count is 0 unless it answers: it goes to the caller as
    // it is, and the request ends in the driver.
    if (bytes_returned != nullptr) {
      return route->driver->Control(route->pipe, code, in, in_size, out, out_size,
                                    bytes_returned);
    }
    uint32_t ignored = 0;
    return route->driver->Control(route->pipe, code, in, in_size, out, out_size, &ignored);
  }
  uint32_t returned = 0;
  uint32_t error = Impl::Tapped(*route, code, in, in_size, out, out_size, &returned);
  if (bytes_returned) *bytes_returned = error == 0 ? returned : 0;
  return error;
}

// A request on a handle that is not ours, or one the trace tells of.
uint32_t UsbDeviceHost::Impl::Traced(Entry *open, uint32_t code, const void *in,
                                     uint32_t in_size, void *out, uint32_t out_size,
                                     uint32_t *bytes_returned) {
  if (open == nullptr) {
    Trace([&] {
      return "? " + ControlName(code) + " in=" + Hex(in, in ? in_size : 0) + " out= error " +
             std::to_string(kErrorInvalidHandle);
    });
    return kErrorInvalidHandle;
  }
  // The input is traced before the request, since in and out may be the
  // same memory.
  std::string input = Hex(in, in ? in_size : 0);
  uint32_t returned = 0;
  uint32_t error =
      open->route.tap != nullptr
          ? Tapped(open->route, code, in, in_size, out, out_size, &returned)
          : open->route.driver->Control(open->route.pipe, code, in, in_size, out, out_size,
                                        &returned);
  if (bytes_returned) *bytes_returned = error == 0 ? returned : 0;
  const File &f = *open->file;
  Trace([&] {
    uint32_t shown = error == 0 ? std::min<uint32_t>(std::min(returned, out_size), 64) : 0;
    std::string line = f.pipe_name + " " + ControlName(code) + " in=" + input +
                       " out=" + Hex(out, out ? shown : 0);
    line += error == 0 ? " ok " + std::to_string(returned) : " error " + std::to_string(error);
    return line;
  });
  return error;
}

std::string UsbDeviceHost::ExplainOpenFailure(const char *path, uint32_t error,
                                              ProcessName *holder) {
  LoadBusesOnce();
  std::string name = path;
  for (auto &bus : impl_->buses) {
    if (bus->Owns(name)) return bus->ExplainOpenFailure(name, error, holder);
  }
  return {};
}

size_t UsbDeviceHost::OpenHandleCount() const { return impl_->files.size(); }

}  // namespace kvq::driver
