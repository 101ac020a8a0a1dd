/*
 * Sets, reads and checks the environment variable that configures the simulated card. Each check
 * reads the variable afresh, so SetSimulateSetting must come before them, and an unset or
 * switched-off value counts as nothing to report.
 */
#include "simulate_setting.h"

#include <cstdlib>

#include "sim/card_files.h"
#include "sim/card_settings.h"

namespace kvqtool {

namespace {
constexpr const char *kVariable = "KVQUSB_SIMULATE";
}

// The last argument makes the option replace a value already in the environment.
void SetSimulateSetting(const std::string &value) { setenv(kVariable, value.c_str(), 1); }

std::optional<std::string> CheckSimulateSetting() {
  const char *value = std::getenv(kVariable);
  if (value == nullptr || kvq::sim::SimulationSwitchedOff(value)) return std::nullopt;
  std::string error;
  if (kvq::sim::ParseSettings(value, &error)) return std::nullopt;
  // The message below names the variable itself, so the parser's own prefix is dropped.
  const std::string prefix = std::string(kVariable) + ": ";
  if (error.starts_with(prefix)) error.erase(0, prefix.size());
  return "bad simulated card setting " + std::string(kVariable) + "=" + value + ": " + error;
}

bool SimulationRequested() {
  const char *value = std::getenv(kVariable);
  return value != nullptr && !kvq::sim::SimulationSwitchedOff(value);
}

std::optional<std::string> CheckSimulatedCardFiles() {
  const char *value = std::getenv(kVariable);
  if (value == nullptr || kvq::sim::SimulationSwitchedOff(value)) return std::nullopt;
  std::optional<kvq::sim::CardSettings> settings = kvq::sim::ParseSettings(value, nullptr);
  // A setting that does not parse is CheckSimulateSetting's to report.
  if (!settings) return std::nullopt;
  std::shared_ptr<kvq::sim::TraceFile> trace;
  std::string why;
  if (kvq::sim::OpenCardFiles(*settings, &trace, &why)) return std::nullopt;
  return "the simulated card refuses its " + why;
}

}  // namespace kvqtool
