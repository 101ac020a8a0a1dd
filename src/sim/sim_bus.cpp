/*
 * Keeps one list of interfaces, simulated cards and plain entries alike, and answers the driver by
 * looking up a device path in it. The list and each open tap share ownership of a card, so a card
 * stays alive while a handle on it is open. OpenTap asks the card for an open fault before it
 * makes the tap; from then on the tap passes the start and end of each request to the card.
 */
#include "sim/sim_bus.h"

#include <algorithm>
#include <string>

#include "protocol/build_constants.h"
#include "sim/card_device.h"

namespace kvq::sim {
namespace {

constexpr std::string_view kSimPrefix = "sim:";

// One handle's tap: the card's request log and request-level rules around
// the driver's answer, and the card's count of open handles. Idle while the
// card's idle word holds the handle's plug.
class SimTap : public driver::RequestTap {
 public:
  // plug_ has to read card_, not the parameter: members are initialised in the order of their
  // declaration, so `card` has already been moved from by then.
  SimTap(std::shared_ptr<CardDevice> card, int pipe)
      : card_(std::move(card)), pipe_(pipe), plug_(card_->plug()) {
    WatchIdle(card_->idle_word(), plug_);
    card_->Opened();
  }
  // Pairs with Opened() in the constructor, so the card's count of handles stays balanced.
  ~SimTap() override { card_->Closed(); }

  uint32_t Before(uint32_t code, const uint8_t *in, uint32_t in_size, uint32_t *limit) override {
    return card_->BeforeRequest(plug_, pipe_, code, in, in_size, limit);
  }
  void After(uint32_t code, uint8_t *out, uint32_t out_size) override {
    card_->AfterRequest(code, out, out_size);
  }

 private:
  std::shared_ptr<CardDevice> card_;
  int pipe_;
  uint64_t plug_;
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

  // Needs the exact path, unlike Owns. If two cards share a path, the one added first is found.
  std::shared_ptr<CardDevice> Find(std::string_view device_path) const {
    for (const auto &entry : entries) {
      if (entry.card && entry.card->path() == device_path) return entry.card;
    }
    return nullptr;
  }
};

SimBus::SimBus(Clock &clock) : impl_(std::make_unique<Impl>(clock)) {}

SimBus::~SimBus() = default;

SimulatedCard &SimBus::AddCard(const CardSettings &settings, std::string path) {
  if (path.empty()) {
    // The number counts the cards added before, those with a path of their own too: an unnamed
    // card added after one named card starts with "sim:1:".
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
    // An absent card keeps its entry and is only left out of the listing. An entry without a card
    // is listed regardless.
    if (entry.card && !entry.card->present()) continue;
    out->push_back(entry.iface);
  }
}

bool SimBus::Owns(std::string_view path) const {
  if (path.starts_with(kSimPrefix)) return true;
  for (const auto &entry : impl_->entries) {
    // A prefix is enough, so a card's path with something appended is owned too. An empty path
    // would be a prefix of everything, hence the check.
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
    // A setting of 0 still gives one buffer.
    options.ring_buffers = std::max<uint32_t>(card->settings().ring, 1);
  }
  return options;
}

uint32_t SimBus::OpenTap(std::string_view device_path, int pipe,
                         std::unique_ptr<driver::RequestTap> *tap) {
  std::shared_ptr<CardDevice> card = impl_->Find(device_path);
  if (!card) return kErrorFileNotFound;
  // A refused open returns before a tap exists, so it never counts as an open handle.
  if (uint32_t fault = card->OpenFault(pipe)) return fault;
  *tap = std::make_unique<SimTap>(std::move(card), pipe);
  return 0;
}

}  // namespace kvq::sim
