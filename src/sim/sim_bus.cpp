#include "sim/sim_bus.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "protocol/build_constants.h"
#include "protocol/driver_interface.h"
#include "sim/card_device.h"

namespace kvq::sim {
namespace {

constexpr std::string_view kSimPrefix = "sim:";
constexpr uint32_t kNoLimit = std::numeric_limits<uint32_t>::max();

// A handle on a card or one of its pipes: the driver's file, with the card's
// request log and request-level rules around it.
class SimFile : public DeviceFile {
 public:
  SimFile(std::shared_ptr<CardDevice> card, int pipe, std::unique_ptr<DeviceFile> inner)
      : card_(std::move(card)), pipe_(pipe), plug_(card_->plug()), inner_(std::move(inner)) {
    card_->Opened();
  }
  ~SimFile() override {
    inner_.reset();
    card_->Closed();
  }

  uint32_t Control(uint32_t code, const void *in, uint32_t in_size, void *out, uint32_t out_size,
                   uint32_t *returned) override {
    *returned = 0;
    uint32_t limit = kNoLimit;
    uint32_t error = card_->BeforeRequest(plug_, pipe_, code, static_cast<const uint8_t *>(in),
                                          in_size, &limit);
    if (error != 0) return error;
    auto *output = static_cast<uint8_t *>(out);
    if (output == nullptr) out_size = 0;
    if (limit == kNoLimit || limit >= out_size) {
      error = inner_->Control(code, in, in_size, out, out_size, returned);
      if (error != 0) return error;
      if (code != IOCTL_READ_BUFFER && code != IOCTL_READ_LAST_BUFFER) {
        card_->AfterRequest(code, output, out_size);
      }
      *returned = std::min(*returned, limit);
      return 0;
    }
    // A cut answer: only its first `limit` bytes reach the caller (a test's
    // rule, so the copy it costs does not matter).
    std::vector<uint8_t> answer(out_size);
    error = inner_->Control(code, in, in_size, answer.data(), out_size, returned);
    if (error != 0) return error;
    card_->AfterRequest(code, answer.data(), out_size);
    uint32_t n = std::min({*returned, limit, out_size});
    if (n > 0) std::memcpy(output, answer.data(), n);
    *returned = std::min(*returned, limit);
    return 0;
  }

 private:
  std::shared_ptr<CardDevice> card_;
  int pipe_;
  uint64_t plug_;
  std::unique_ptr<DeviceFile> inner_;
};

}  // namespace

struct SimBus::Impl {
  struct Entry {
    std::shared_ptr<CardDevice> card;  // null for an interface that is no card
    InterfaceEntry iface;
  };
  explicit Impl(Clock &c) : clock(c) {}
  Clock &clock;
  std::vector<Entry> entries;
  int cards = 0;

  std::shared_ptr<CardDevice> Find(std::string_view device_path) const {
    for (const auto &entry : entries) {
      if (entry.card && entry.card->path() == device_path) return entry.card;
    }
    return nullptr;
  }
};

SimBus::SimBus(Clock &clock)
    : driver::UsbDeviceBus(std::string(kSimPrefix)), impl_(std::make_unique<Impl>(clock)) {}

SimBus::~SimBus() = default;

SimulatedCard &SimBus::AddCard(const CardSettings &settings, std::string path) {
  if (path.empty()) {
    path = std::string(kSimPrefix) + std::to_string(impl_->cards) + ":" +
           DeviceMatchOf(ProfileOf(settings.generation)).text;
  }
  ++impl_->cards;
  auto card = std::make_shared<CardDevice>(settings, path, impl_->clock);
  impl_->entries.push_back({card, InterfaceEntry{path}});
  return *card;
}

void SimBus::AddInterface(InterfaceEntry entry) {
  impl_->entries.push_back({nullptr, std::move(entry)});
}

void SimBus::ListCards(std::vector<InterfaceEntry> *out) {
  for (const auto &entry : impl_->entries) {
    if (entry.card && !entry.card->present()) continue;
    out->push_back(entry.iface);
  }
}

bool SimBus::Owns(std::string_view path) const {
  if (path.starts_with(kSimPrefix)) return true;
  for (const auto &entry : impl_->entries) {
    if (!entry.iface.path.empty() && path.starts_with(entry.iface.path)) return true;
  }
  return false;
}

std::unique_ptr<driver::UsbTransport> SimBus::OpenTransport(std::string_view device_path,
                                                            uint32_t *error) {
  std::shared_ptr<CardDevice> card = impl_->Find(device_path);
  if (!card) {
    *error = kErrorFileNotFound;
    return nullptr;
  }
  return card->OpenTransport(error);
}

driver::DriverOptions SimBus::OptionsFor(std::string_view device_path) {
  driver::DriverOptions options;
  options.version_word = kDriverVersion;
  if (std::shared_ptr<CardDevice> card = impl_->Find(device_path)) {
    options.ring_buffers = std::max<uint32_t>(card->settings().ring, 1);
  }
  return options;
}

std::unique_ptr<DeviceFile> SimBus::Open(std::string_view path, uint32_t *error) {
  std::string device_path;
  int pipe = driver::kDevicePath;
  std::shared_ptr<CardDevice> card;
  if (SplitPath(path, &device_path, &pipe)) card = impl_->Find(device_path);
  if (!card) {
    *error = kErrorFileNotFound;
    return nullptr;
  }
  if (uint32_t fault = card->OpenFault(pipe)) {
    *error = fault;
    return nullptr;
  }
  std::unique_ptr<DeviceFile> file = driver::UsbDeviceBus::Open(path, error);
  if (!file) return nullptr;
  return std::make_unique<SimFile>(card, pipe, std::move(file));
}

}  // namespace kvq::sim
