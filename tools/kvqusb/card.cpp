#include "console.h"
#include "card.h"

#include <fmt/format.h>

#include "simulate_setting.h"
#include "usb_diagnosis.h"

namespace kvqtool {

int Fail(const std::error_code &error) {
  Err("kvqusb: {} (code {})\n", error.message(), error.value());
  return kExitFailure;
}

int Complain(const std::string &text, int exit_code) {
  Err("kvqusb: {}\n", text);
  return exit_code;
}

int OpenCard(kvqusb::Card *card) {
  if (auto error = CheckSimulateSetting()) return Complain(*error, kExitUsage);
  if (auto error = CheckSimulatedCardFiles()) return Complain(*error, kExitFailure);
  std::error_code ec;
  *card = kvqusb::Card::open(ec);
  if (!ec) return kExitOk;
  int status = Fail(ec);
  // No card (1), or one that failed to open (6): a card that is plugged in
  // but unusable is worth naming, with the fix.
  if ((ec.value() == ResNotConnected || ec.value() == ResCardRemoved) && !SimulationRequested()) {
    if (auto why = DiagnoseUnusableCard()) Complain(*why, status);
  }
  return status;
}

}  // namespace kvqtool
