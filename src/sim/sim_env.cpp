// Switching the simulated card on in production: KVQUSB_SIMULATE, read when
// the card is first searched for.
#include <cstdlib>

#include "sim/sim_card.h"
#include "sim/trace_file.h"

namespace kvq::sim {

namespace {

// The setting names files the card writes (its state and its trace), so a
// program running with raised privileges (setuid) does not take it from the
// environment of whoever started it.
const char *SimulateSetting() {
#if defined(_WIN32)
  return std::getenv("KVQUSB_SIMULATE");
#else
  return secure_getenv("KVQUSB_SIMULATE");
#endif
}

}  // namespace

void RegisterFromEnvironment(DeviceRouter &router, Clock &clock) {
  const char *text = SimulateSetting();
  if (text == nullptr) return;
  std::string error;
  std::optional<CardSettings> settings = ParseSettings(text, &error);
  if (!settings) return;  // the library writes no log; the tool reports the error
  auto bus = std::make_shared<SimBus>(clock);
  // Nobody reads the request log in production; keeping it would only grow.
  bus->AddCard(*settings).EnableLog(false);
  router.AddBus(bus);
  if (!settings->trace_file.empty()) {
    if (auto trace = TraceFile::Open(settings->trace_file)) router.SetTrace(trace);
  }
}

}  // namespace kvq::sim
