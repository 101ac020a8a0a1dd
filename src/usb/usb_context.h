// The library's libusb context and the cards it can see. Made at the first
// search for a card; every open card holds a reference, so libusb_exit runs
// only after the bus and every card are gone (at unload).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "driver/usb_transport.h"
#include "usb/usb_path.h"

struct libusb_context;
struct libusb_device;

namespace kvq::usb {

// A card on the bus: where it is, its descriptors (speed not filled in),
// and libusb's device (held).
class FoundCard {
 public:
  FoundCard(libusb_device *device, UsbLocation location, driver::UsbDescription description);
  ~FoundCard();
  FoundCard(FoundCard &&other) noexcept;
  FoundCard &operator=(FoundCard &&other) noexcept;
  FoundCard(const FoundCard &) = delete;
  FoundCard &operator=(const FoundCard &) = delete;

  libusb_device *device() const { return device_; }
  const UsbLocation &location() const { return location_; }
  const driver::UsbDescription &description() const { return description_; }

 private:
  libusb_device *device_;
  UsbLocation location_;
  driver::UsbDescription description_;
};

class UsbContext {
 public:
  // Null when libusb cannot be started (no usbfs, no memory).
  static std::shared_ptr<UsbContext> Create();
  ~UsbContext();
  UsbContext(const UsbContext &) = delete;
  UsbContext &operator=(const UsbContext &) = delete;

  libusb_context *get() const { return context_; }

  // Every device of the card's vendor with a card's product ID and shape,
  // sorted by bus and port.
  std::vector<FoundCard> ListCards() const;

  // The descriptors libusb polls for this context now: its own, and those of
  // every device open on it.
  std::vector<int> Descriptors() const;

 private:
  explicit UsbContext(libusb_context *context) : context_(context) {}
  libusb_context *context_;
  std::vector<int> own_fds_;  // libusb's own (its event and timer descriptors)
};

// The card maker's vendor ID (a build constant); the product IDs are the
// generations' profiles'.
uint16_t CardVendor();

}  // namespace kvq::usb
