// Switching the simulated card on in production.
#pragma once

#include "platform/clock.h"
#include "driver/device_host.h"

namespace kvq::sim {

// Production: reads KVQUSB_SIMULATE and, when it asks for a card, registers a
// SimBus (and the trace) with the device host. A bad setting presents no
// card.
void RegisterFromEnvironment(driver::UsbDeviceHost &host, Clock &clock);

// KVQUSB_SIMULATE is set and not "0" or "off": the simulated card answers,
// and no real card is looked for.
bool SimulationRequested();

}  // namespace kvq::sim
