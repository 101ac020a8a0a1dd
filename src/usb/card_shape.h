// What makes a USB device one of our cards before it is opened: interface 0,
// alternate setting 0, vendor class, three bulk endpoints in this order:
// OUT (PIPE00, command packets), IN (PIPE01, replies), IN (PIPE02, samples).
// A device of the card's vendor and product that is shaped otherwise is not
// listed.
#pragma once

#include "driver/usb_transport.h"

namespace kvq::usb {

bool HasCardShape(const driver::UsbDescription &description);

}  // namespace kvq::usb
