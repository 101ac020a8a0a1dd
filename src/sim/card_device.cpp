#include "sim/card_device.h"

namespace kvq::sim {

CardDevice::CardDevice(const CardSettings &settings, std::string path, Clock &clock)
    : controls_(model_, log_), model_(settings, std::move(path), clock), usb_(model_, log_) {
  RulesChanged();
}

CardDevice::~CardDevice() = default;

std::unique_ptr<driver::UsbTransport> CardDevice::OpenTransport(uint32_t *error) {
  // The transport shares this card's lifetime through its USB side.
  return CardUsb::OpenTransport(std::shared_ptr<CardUsb>(shared_from_this(), &usb_), error);
}

}  // namespace kvq::sim
