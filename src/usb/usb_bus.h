// Real cards on the USB bus, through libusb, behind the user-space driver.
// The libusb context is made at the first search for a card and ends when
// the bus and every card opened on it are gone (at unload).
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "driver/device_host.h"
#include "usb/usb_context.h"

namespace kvq::usb {

// IOCTL_GET_INFO's word 0 for a card on libusb: the driver's version.
inline constexpr uint32_t kUsbDriverVersion = 0x00010000;

class UsbBus : public driver::CardBus {
 public:
  UsbBus();
  ~UsbBus() override;

  // Paths that start with "usb:".
  bool Owns(std::string_view path) const override;
  // The present cards of both generations, sorted by bus and port.
  void ListCards(std::vector<InterfaceEntry> *out) override;
  // Opens the card at `device_path` (it must be present now) and claims its
  // interface 0.
  std::unique_ptr<driver::UsbTransport> OpenTransport(std::string_view device_path,
                                                      uint32_t *error) override;
  driver::DriverOptions OptionsFor(std::string_view device_path) override;
  // The udev rule or group, or the program holding the card (usb_diagnosis.h).
  std::string ExplainOpenFailure(std::string_view path, uint32_t error,
                                 ProcessName *holder) override;

 private:
  // The context, made on first use (tried again after a failure); null
  // when libusb cannot start.
  std::shared_ptr<UsbContext> Context();

  std::mutex mutex_;
  std::shared_ptr<UsbContext> context_;
};

}  // namespace kvq::usb
