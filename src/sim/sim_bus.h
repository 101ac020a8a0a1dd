// The bus of simulated cards: each card is a USB device behind the one
// user-space driver, presented under the card's interface class with the
// paths "sim:<n>:vid_<vendor>&pid_<00f1|00f3>". Demos, tests and users without
// hardware run on it.
//
// Each handle on a card gets a request tap that keeps the card's request log
// and the request-level test rules (SimulatedCard) on the way to the driver.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/device_host.h"
#include "platform/clock.h"
#include "sim/card_settings.h"
#include "sim/simulated_card.h"

namespace kvq::sim {

class SimBus : public driver::CardBus {
 public:
  explicit SimBus(Clock &clock);
  ~SimBus() override;

  // Presents a card. An empty `path` gives "sim:<n>:vid_<vendor>&pid_<00f1|00f3>".
  SimulatedCard &AddCard(const CardSettings &settings, std::string path = "");
  // Presents an interface that is no card of ours (or a quirky one).
  void AddInterface(InterfaceEntry entry);

  // CardBus: "sim:" paths, and the paths of cards a test named itself.
  bool Owns(std::string_view path) const override;
  void ListCards(std::vector<InterfaceEntry> *out) override;
  std::unique_ptr<driver::UsbTransport> OpenTransport(std::string_view device_path,
                                                      uint32_t *error) override;
  driver::DriverOptions OptionsFor(std::string_view device_path) override;
  // The card's tap: a path that is no card, an unplugged card or an open
  // rule of the card's fails the open.
  uint32_t OpenTap(std::string_view device_path, int pipe,
                   std::unique_ptr<driver::RequestTap> *tap) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvq::sim
