// Switching the simulated card on in production: KVQUSB_SIMULATE, read when
// the card is first searched for.
#include "sim/environment.h"

#include "sim/secure_environment.h"
#include "sim/card_files.h"
#include "sim/sim_bus.h"

namespace kvq::sim {

// The setting names files the card writes (its state and its trace), so it is
// read the way that keeps a setuid program from taking it from its caller.
void RegisterFromEnvironment(driver::UsbDeviceHost &host, Clock &clock) {
  const char *text = SecureGetEnv("KVQUSB_SIMULATE");
  if (text == nullptr || SimulationSwitchedOff(text)) return;
  std::string error;
  std::optional<CardSettings> settings = ParseSettings(text, &error);
  if (!settings) return;  // the library writes no log; the tool reports the error
  std::shared_ptr<TraceFile> trace;
  if (!OpenCardFiles(*settings, &trace, &error)) return;  // refused files: no card
  auto bus = std::make_shared<SimBus>(clock);
  // Nobody reads the request log in production; keeping it would only grow.
  bus->AddCard(*settings).EnableLog(false);
  host.AddBus(bus);
  if (trace) host.SetTrace(trace);
}

bool SimulationRequested() {
  const char *text = SecureGetEnv("KVQUSB_SIMULATE");
  return text != nullptr && !SimulationSwitchedOff(text);
}

}  // namespace kvq::sim
