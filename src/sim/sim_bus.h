// The bus of simulated cards: the card's driver and firmware, built into the
// library as a DeviceBus. Demos, tests and users without hardware run on it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/device_bus.h"
#include "sim/card_settings.h"
#include "sim/simulated_card.h"

namespace kvq::sim {

class SimBus : public DeviceBus {
 public:
  explicit SimBus(Clock &clock);
  ~SimBus() override;

  // Presents a card. An empty `path` gives "sim:<n>:vid_<vendor>&pid_<00f1|00f3>".
  SimulatedCard &AddCard(const CardSettings &settings, std::string path = "");
  // Presents an interface that is no card of ours (or a quirky one).
  void AddInterface(InterfaceEntry entry);

  void ListInterfaces(const InterfaceClass &cls, std::vector<InterfaceEntry> *out) override;
  bool Owns(std::string_view path) const override;
  std::unique_ptr<DeviceFile> Open(std::string_view path, uint32_t *error) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvq::sim
