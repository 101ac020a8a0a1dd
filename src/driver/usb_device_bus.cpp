#include "driver/usb_device_bus.h"

#include <map>
#include <mutex>
#include <set>

#include "protocol/build_constants.h"
#include "protocol/driver_interface.h"

namespace kvq::driver {

// One open card: its driver, shared by every handle of that plug.
struct OpenCard {
  std::unique_ptr<CardDriver> driver;
  int handles = 0;
  int stream_handles = 0;
};

struct UsbDeviceBus::Impl {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<OpenCard>, std::less<>> cards;
  // Cards this process has claimed before: the first claim clears the halts
  // another program may have left; later ones rely on the driver clearing
  // each halt it meets.
  std::set<std::string, std::less<>> claimed;
  // What the drivers learnt of each card, kept while the pipes are closed.
  std::map<std::string, std::shared_ptr<CardMemory>, std::less<>> memories;

  std::shared_ptr<CardMemory> MemoryOf(const std::string &device_path) {
    std::lock_guard<std::mutex> hold(mu);
    std::shared_ptr<CardMemory> &memory = memories[device_path];
    if (!memory) memory = std::make_shared<CardMemory>();
    return memory;
  }
};

namespace {

class DriverFile : public DeviceFile {
 public:
  DriverFile(std::shared_ptr<UsbDeviceBus::Impl> bus, std::string device_path,
             std::shared_ptr<OpenCard> card, int pipe)
      : bus_(std::move(bus)), device_path_(std::move(device_path)), card_(std::move(card)),
        pipe_(pipe) {}

  ~DriverFile() override {
    std::unique_ptr<CardDriver> closing;
    {
      std::lock_guard<std::mutex> hold(bus_->mu);
      --card_->handles;
      bool last_stream = pipe_ == 2 && --card_->stream_handles == 0;
      if (card_->handles == 0) {
        auto it = bus_->cards.find(device_path_);
        if (it != bus_->cards.end() && it->second == card_) bus_->cards.erase(it);
        closing = std::move(card_->driver);
      } else if (last_stream) {
        // Closing the last handle on the stream pipe ends the driver's stream.
        card_->driver->StreamPipeClosed();
      }
    }
    closing.reset();  // outside the bus's lock: it waits for its transfers
  }

  uint32_t Control(uint32_t code, const void *in, uint32_t in_size, void *out, uint32_t out_size,
                   uint32_t *bytes_returned) override {
    return card_->driver->Control(pipe_, code, in, in_size, out, out_size, bytes_returned);
  }

 private:
  std::shared_ptr<UsbDeviceBus::Impl> bus_;
  std::string device_path_;
  std::shared_ptr<OpenCard> card_;
  int pipe_;
};

}  // namespace

UsbDeviceBus::UsbDeviceBus(std::string prefix)
    : impl_(std::make_shared<Impl>()), prefix_(std::move(prefix)) {}

UsbDeviceBus::~UsbDeviceBus() = default;

void UsbDeviceBus::ListInterfaces(const InterfaceClass &cls, std::vector<InterfaceEntry> *out) {
  if (!(cls == CardInterfaceClass)) return;
  ListCards(out);
}

bool UsbDeviceBus::Owns(std::string_view path) const { return path.starts_with(prefix_); }

bool UsbDeviceBus::SplitPath(std::string_view path, std::string *device_path, int *pipe) {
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

std::unique_ptr<DeviceFile> UsbDeviceBus::Open(std::string_view path, uint32_t *error) {
  std::string device_path;
  int pipe = kDevicePath;
  if (!SplitPath(path, &device_path, &pipe)) {
    *error = kErrorFileNotFound;
    return nullptr;
  }
  std::shared_ptr<OpenCard> card;
  {
    std::lock_guard<std::mutex> hold(impl_->mu);
    auto it = impl_->cards.find(device_path);
    if (it != impl_->cards.end() && !it->second->driver->gone()) card = it->second;
  }
  if (!card) {
    // A new plug, or the first handle: open the device and make its driver.
    std::unique_ptr<UsbTransport> transport = OpenTransport(device_path, error);
    if (!transport) {
      if (*error == 0) *error = kErrorFileNotFound;
      return nullptr;
    }
    DriverOptions options = OptionsFor(device_path);
    options.memory = impl_->MemoryOf(device_path);
    std::unique_ptr<CardDriver> driver = CardDriver::Create(std::move(transport), options, error);
    if (!driver) return nullptr;
    bool first_claim;
    {
      std::lock_guard<std::mutex> hold(impl_->mu);
      first_claim = impl_->claimed.insert(device_path).second;
    }
    if (first_claim) {
      if (uint32_t cleared = driver->ClearHalts(); cleared != 0) {
        // Not cleared: the next claim tries again. A card that went is not
        // there to open; one that refused the request is opened all the
        // same, and its driver clears a halt when it meets one.
        std::lock_guard<std::mutex> hold(impl_->mu);
        impl_->claimed.erase(device_path);
        if (cleared == kErrorDeviceNotConnected) {
          *error = kErrorFileNotFound;
          return nullptr;
        }
      }
    }
    card = std::make_shared<OpenCard>();
    card->driver = std::move(driver);
    std::lock_guard<std::mutex> hold(impl_->mu);
    impl_->cards[device_path] = card;
  }
  std::lock_guard<std::mutex> hold(impl_->mu);
  ++card->handles;
  if (pipe == 2) ++card->stream_handles;
  return std::make_unique<DriverFile>(impl_, device_path, card, pipe);
}

size_t UsbDeviceBus::open_drivers() const {
  std::lock_guard<std::mutex> hold(impl_->mu);
  return impl_->cards.size();
}

}  // namespace kvq::driver
