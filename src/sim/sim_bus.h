// The bus of simulated cards: each card is a USB device behind the one
// user-space driver, presented under the card's interface class with the
// paths "sim:<n>:vid_<vendor>&pid_<00f1|00f3>". Demos, tests and users without
// hardware run on it.
//
// The files it opens pass every request to the driver; on the way they keep
// the card's request log and the request-level test rules (SimulatedCard).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/usb_device_bus.h"
#include "platform/clock.h"
#include "sim/card_settings.h"
#include "sim/simulated_card.h"

namespace kvq::sim {

class SimBus : public driver::UsbDeviceBus {
 public:
  explicit SimBus(Clock &clock);
  ~SimBus() override;

  // Presents a card. An empty `path` gives "sim:<n>:vid_<vendor>&pid_<00f1|00f3>".
  SimulatedCard &AddCard(const CardSettings &settings, std::string path = "");
  // Presents an interface that is no card of ours (or a quirky one).
  void AddInterface(InterfaceEntry entry);

  // UsbDeviceBus.
  void ListCards(std::vector<InterfaceEntry> *out) override;
  std::unique_ptr<driver::UsbTransport> OpenTransport(std::string_view device_path,
                                                      uint32_t *error) override;
  driver::DriverOptions OptionsFor(std::string_view device_path) override;
  // DeviceBus: "sim:" paths, and the paths of cards a test named itself.
  bool Owns(std::string_view path) const override;
  std::unique_ptr<DeviceFile> Open(std::string_view path, uint32_t *error) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvq::sim
