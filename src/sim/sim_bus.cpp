// The bus of simulated cards: it presents them (and any extra interfaces a
// test adds) under the driver's interface class, and opens a card's device
// path and its pipes.
#include <string>

#include "protocol/build_constants.h"
#include "sim/sim_bus.h"
#include "sim/card_device.h"

namespace kvq::sim {
namespace {

constexpr std::string_view kSimPrefix = "sim:";

// The pipe named by `path` on the card at `card_path`: kDevicePath for the
// path itself, -2 when `path` is neither.
int PipeOnCard(std::string_view path, std::string_view card_path) {
  if (path == card_path) return kDevicePath;
  if (path.size() != card_path.size() + 7 || !path.starts_with(card_path) ||
      path[card_path.size()] != kPipeSeparator) {
    return -2;
  }
  std::string_view pipe = path.substr(card_path.size() + 1);
  for (int i = 0; i < 3; ++i) {
    if (pipe == kPipeNames[i]) return i;
  }
  return -2;
}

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
};

SimBus::SimBus(Clock &clock) : impl_(std::make_unique<Impl>(clock)) {}

SimBus::~SimBus() = default;

SimulatedCard &SimBus::AddCard(const CardSettings &settings, std::string path) {
  if (path.empty()) {
    path = std::string(kSimPrefix) + std::to_string(impl_->cards) + ":" +
           (settings.generation == 1 ? kMatchFirstGeneration : kMatchSecondGeneration);
  }
  ++impl_->cards;
  auto card = std::make_shared<CardDevice>(settings, path, impl_->clock);
  impl_->entries.push_back({card, InterfaceEntry{path}});
  return *card;
}

void SimBus::AddInterface(InterfaceEntry entry) {
  impl_->entries.push_back({nullptr, std::move(entry)});
}

void SimBus::ListInterfaces(const InterfaceClass &cls, std::vector<InterfaceEntry> *out) {
  if (!(cls == CardInterfaceClass)) return;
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

std::unique_ptr<DeviceFile> SimBus::Open(std::string_view path, uint32_t *error) {
  for (const auto &entry : impl_->entries) {
    if (!entry.card) continue;
    int pipe = PipeOnCard(path, entry.card->path());
    if (pipe != -2) return entry.card->Open(pipe, error);
  }
  *error = kErrorFileNotFound;
  return nullptr;
}

}  // namespace kvq::sim
