/*
 * Owns the libusb session and finds the cards on it. Create starts libusb and registers its
 * descriptors with the fork guard; the destructor undoes both in reverse, except in a forked
 * child. ListCards filters the bus by vendor, product and interface shape and returns sorted
 * FoundCards, each with its own reference to the libusb device, so they outlive the device list
 * they came from.
 */
#include "usb/usb_context.h"

#include <libusb.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "platform/posix/fork_guard.h"
#include "protocol/build_constants.h"
#include "usb/card_shape.h"

namespace kvq::usb {
namespace {

// Interface 0, alternate setting 0 of the active configuration (or of the
// first one when the device is not configured yet).
std::optional<driver::UsbDescription> InterfaceZero(libusb_device *device) {
  libusb_config_descriptor *config = nullptr;
  // The second call runs only when the first fails, so at most one descriptor is obtained, and the
  // single free below matches it.
  if (libusb_get_active_config_descriptor(device, &config) != 0 &&
      libusb_get_config_descriptor(device, 0, &config) != 0) {
    return std::nullopt;
  }
  std::optional<driver::UsbDescription> found;
  for (uint8_t i = 0; i < config->bNumInterfaces && !found; ++i) {
    const libusb_interface &iface = config->interface[i];
    // Without this check altsetting[0] would be read from an empty array.
    if (iface.num_altsetting < 1) continue;
    const libusb_interface_descriptor &alt = iface.altsetting[0];
    if (alt.bInterfaceNumber != 0) continue;
    driver::UsbDescription description;
    description.interface_class = alt.bInterfaceClass;
    for (uint8_t e = 0; e < alt.bNumEndpoints; ++e) {
      const libusb_endpoint_descriptor &ep = alt.endpoint[e];
      description.endpoints.push_back({ep.bEndpointAddress, ep.bmAttributes, ep.wMaxPacketSize});
    }
    found = std::move(description);
  }
  libusb_free_config_descriptor(config);
  return found;
}

}  // namespace

uint16_t CardVendor() {
  return static_cast<uint16_t>(std::strtoul(CardVendorId, nullptr, 16));
}

FoundCard::FoundCard(libusb_device *device, UsbLocation location,
                     driver::UsbDescription description)
    : device_(libusb_ref_device(device)),
      location_(std::move(location)),
      description_(std::move(description)) {}

FoundCard::~FoundCard() {
  if (device_) libusb_unref_device(device_);
}

// The source is left with a null device, so its destructor does not drop the reference a second
// time. Sorting the cards relies on this.
FoundCard::FoundCard(FoundCard &&other) noexcept
    : device_(std::exchange(other.device_, nullptr)),
      location_(std::move(other.location_)),
      description_(std::move(other.description_)) {}

FoundCard &FoundCard::operator=(FoundCard &&other) noexcept {
  if (this != &other) {
    // The reference held so far is dropped before the new one is taken over. On self-assignment
    // that would release the very device being kept, hence the check above.
    if (device_) libusb_unref_device(device_);
    device_ = std::exchange(other.device_, nullptr);
    location_ = std::move(other.location_);
    description_ = std::move(other.description_);
  }
  return *this;
}

std::vector<int> UsbContext::Descriptors() const {
  std::vector<int> fds;
  const libusb_pollfd **list = libusb_get_pollfds(context_);
  if (list == nullptr) return fds;
  for (const libusb_pollfd **p = list; *p != nullptr; ++p) fds.push_back((*p)->fd);
  libusb_free_pollfds(list);
  return fds;
}

std::shared_ptr<UsbContext> UsbContext::Create() {
  libusb_context *context = nullptr;
  // libusb 1.0.26 has no libusb_init_context.
  if (libusb_init(&context) != 0) return nullptr;
  auto made = std::shared_ptr<UsbContext>(new UsbContext(context));
  // Taken before a device can be opened on this context, so the list holds libusb's own
  // descriptors only; a later Descriptors() call also returns those of open devices.
  made->own_fds_ = made->Descriptors();
  for (int fd : made->own_fds_) posix::HoldForParentOnly(fd);
  return made;
}

UsbContext::~UsbContext() {
  // A forked child's copy of the parent's context is the parent's to end.
  if (posix::ForkedChild()) return;
  // Forgotten before libusb_exit closes them, because the system may hand the same numbers to
  // other files afterwards.
  for (int fd : own_fds_) posix::ForgetHeld(fd);
  libusb_exit(context_);
}

std::vector<FoundCard> UsbContext::ListCards() const {
  std::vector<FoundCard> cards;
  libusb_device **list = nullptr;
  ssize_t count = libusb_get_device_list(context_, &list);
  // A negative count is a libusb error; no list was allocated, so there is nothing to free.
  if (count < 0) return cards;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device *device = list[i];
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != 0) continue;
    if (descriptor.idVendor != CardVendor()) continue;
    if (kvqusb::profile_for_product(descriptor.idProduct) == nullptr) continue;
    std::optional<driver::UsbDescription> description = InterfaceZero(device);
    if (!description || !HasCardShape(*description)) continue;  // the vendor's, not a card
    description->vendor_id = descriptor.idVendor;
    description->product_id = descriptor.idProduct;
    UsbLocation location;
    location.bus = libusb_get_bus_number(device);
    uint8_t ports[8];
    int depth = libusb_get_port_numbers(device, ports, sizeof ports);
    if (depth <= 0) continue;  // a root hub, or a chain too deep to name
    location.ports.assign(ports, ports + depth);
    location.vendor = descriptor.idVendor;
    location.product = descriptor.idProduct;
    cards.emplace_back(device, std::move(location), std::move(*description));
  }
  // The 1 also drops the list's reference to each device. The cards kept above survive through the
  // reference FoundCard took.
  libusb_free_device_list(list, 1);
  std::sort(cards.begin(), cards.end(), [](const FoundCard &a, const FoundCard &b) {
    return ComesBefore(a.location(), b.location());
  });
  return cards;
}

}  // namespace kvq::usb
