#include "console.h"
#include "card.h"

#include <fmt/format.h>

#include "simulate_setting.h"

namespace kvqtool {
namespace {

kvqusb::Choice &Choice() {
  static kvqusb::Choice choice;
  return choice;
}

// The cards the library lists as present but unusable, each with why and
// the fix: worth naming beside "not connected".
void ExplainUnusableCards() {
  std::error_code ec;
  for (const kvqusb::CardEntry &card : kvqusb::list_cards(ec)) {
    if (card.usable() || card.state == kvqusb::CardState::open_here) continue;
    Complain(fmt::format("a card is plugged in at {} but {}", card.path, card.why), 0);
  }
}

}  // namespace

int Fail(const std::error_code &error) {
  Err("kvqusb: {}\n", kvqusb::describe(error));
  return kExitFailure;
}

int Complain(const std::string &text, int exit_code) {
  Err("kvqusb: {}\n", text);
  return exit_code;
}

void SetCardChoice(const kvqusb::Choice &choice) { Choice() = choice; }
const kvqusb::Choice &ChosenCard() { return Choice(); }

std::string ChosenCardName() {
  const kvqusb::Choice &choice = Choice();
  if (!choice.device.empty()) return "the card at " + choice.device;
  if (choice.serial) return fmt::format("the card with serial number {}", *choice.serial);
  return "the card";
}

int OpenCard(kvqusb::Card *card) {
  if (auto error = CheckSimulateSetting()) return Complain(*error, kExitUsage);
  if (auto error = CheckSimulatedCardFiles()) return Complain(*error, kExitFailure);
  std::error_code ec;
  *card = kvqusb::Card::open(ChosenCard(), ec);
  if (!ec) return kExitOk;
  if (ec == kvqusb::errc::bad_parameter && !ChosenCard().device.empty()) {
    return Complain(fmt::format("--device {}: no card has such a path (kvqusb list shows the "
                                "cards' paths)",
                                ChosenCard().device),
                    kExitUsage);
  }
  int status = Fail(ec);
  if (ec == kvqusb::errc::not_connected && !ChosenCard().any()) {
    Complain(ChosenCardName() + " is not there (kvqusb list shows the cards present)", status);
  }
  // No card (1), or one that failed to open (6): a card that is plugged in
  // but unusable is worth naming, with the fix.
  if ((ec == kvqusb::errc::not_connected || ec == kvqusb::errc::card_removed) &&
      !SimulationRequested()) {
    ExplainUnusableCards();
  }
  return status;
}

}  // namespace kvqtool
