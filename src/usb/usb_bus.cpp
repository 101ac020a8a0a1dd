/*
 * Turns device paths into cards by searching the USB bus afresh on every call; no list of cards is
 * kept in between. Listing, opening and explaining a failure each take the shared libusb context
 * from Context() and walk its ListCards() result, matching by location. The mutex covers only the
 * making of the context, after which callers work on their own shared_ptr copy.
 */
#include "usb/usb_bus.h"

#include "protocol/system_errors.h"
#include <libusb.h>

#include <cstdio>

#include "usb/libusb_transport.h"
#include "usb/usb_diagnosis.h"
#include "usb/usb_path.h"

namespace kvq::usb {

UsbBus::UsbBus() = default;

UsbBus::~UsbBus() = default;

std::shared_ptr<UsbContext> UsbBus::Context() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A libusb that could not start (no usbfs yet, no memory, too many open
  // files) is tried again at the next search: the machine may have got
  // better, and a search is rare enough to pay for the attempt.
  if (!context_) context_ = UsbContext::Create();
  return context_;
}

bool UsbBus::Owns(std::string_view path) const { return path.starts_with(kUsbPathPrefix); }

void UsbBus::ListCards(std::vector<InterfaceEntry> *out) {
  std::shared_ptr<UsbContext> context = Context();
  if (!context) return;
  for (const FoundCard &card : context->ListCards()) {
    out->push_back(InterfaceEntry{FormatUsbPath(card.location())});
  }
}

std::unique_ptr<driver::UsbTransport> UsbBus::OpenTransport(std::string_view device_path,
                                                            uint32_t *error) {
  *error = kErrorFileNotFound;
  int pipe = 0;
  std::optional<UsbLocation> wanted = ParseUsbPath(device_path, &pipe);
  std::shared_ptr<UsbContext> context = Context();
  // A pipe path parses too, with pipe 0 to 2, but a card opens only by its device path, for which
  // pipe is -1. These refusals, like a card that is no longer present, leave *error at
  // file-not-found.
  if (!wanted || pipe != -1 || !context) return nullptr;
  for (const FoundCard &card : context->ListCards()) {
    if (card.location() == *wanted) return LibusbTransport::Open(context, card, error);
  }
  return nullptr;
}

driver::DriverOptions UsbBus::OptionsFor(std::string_view /*device_path*/) {
  driver::DriverOptions options;
  options.version_word = kUsbDriverVersion;
  return options;
}

std::string UsbBus::ExplainOpenFailure(std::string_view path, uint32_t error,
                                       ProcessName *holder) {
  int pipe = 0;
  std::optional<UsbLocation> wanted = ParseUsbPath(path, &pipe);
  std::shared_ptr<UsbContext> context = Context();
  if (!wanted || !context) return {};
  for (const FoundCard &card : context->ListCards()) {
    if (!(card.location() == *wanted)) continue;
    // The node's name pads both numbers to three digits: bus 1, address 7 gives
    // /dev/bus/usb/001/007. The address comes from the search just made, because the path does not
    // hold it.
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u",
                  unsigned{libusb_get_bus_number(card.device())},
                  unsigned{libusb_get_device_address(card.device())});
    if (error == kErrorAccessDenied) return ExplainNoAccess(node);
    if (error == kErrorBusy) return ExplainBusy(node, holder);
    return {};
  }
  return {};
}

}  // namespace kvq::usb
