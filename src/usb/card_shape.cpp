/*
 * Matches a description against one fixed endpoint layout, checking the count before indexing.
 */
#include "usb/card_shape.h"

namespace kvq::usb {

bool HasCardShape(const driver::UsbDescription &description) {
  constexpr uint8_t kVendorClass = 0xff;
  const auto &ep = description.endpoints;
  if (description.interface_class != kVendorClass || ep.size() != 3) return false;
  const bool want_in[3] = {false, true, true};
  for (size_t i = 0; i < 3; ++i) {
    // Bits 0 to 10 hold the packet size; the mask drops the high-speed transaction bits above.
    if (!ep[i].bulk() || ep[i].in() != want_in[i] || (ep[i].max_packet_size & 0x7FF) == 0) {
      return false;
    }
  }
  return true;
}

}  // namespace kvq::usb
