// The global --simulate option and the KVQUSB_SIMULATE setting it stands for.
#pragma once

#include <optional>
#include <string>

namespace kvqtool {

// Puts the value of --simulate into KVQUSB_SIMULATE. The library reads the
// variable when it first looks for a card, so this must run before any call
// that does.
void SetSimulateSetting(const std::string &value);

// nullopt when KVQUSB_SIMULATE is unset or a setting the simulated card
// understands; else what is wrong with it. The library itself only presents
// no card for a bad setting, so the tool asks the simulated card's parser.
std::optional<std::string> CheckSimulateSetting();

// KVQUSB_SIMULATE asks for the simulated card (set, and not "0" or "off").
bool SimulationRequested();

// nullopt unless the simulated card refuses a file its setting names (a
// state or trace file that is a link, a device, a FIFO, another user's...);
// else why. The library then presents no card, and says nothing.
std::optional<std::string> CheckSimulatedCardFiles();

}  // namespace kvqtool
