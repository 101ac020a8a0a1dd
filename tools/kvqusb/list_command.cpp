// kvqusb list: every card present, with its serial number and firmware when
// it can be asked, and otherwise why it cannot be used and the fix.
#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "card.h"
#include "commands.h"
#include "console.h"
#include "simulate_setting.h"

namespace kvqtool {
namespace {

// Registers the list subcommand, which checks the simulation settings, asks the library for the
// cards present and prints them as text or as a JSON array. Both printers branch on whether a card
// is usable: a usable one shows its serial number and firmware, another one the reason. Finding no
// card counts as success, while a failed search does not.
struct ListOptions {
  bool json = false;
};

const char *StateName(kvqusb::CardState state) {
  switch (state) {
    case kvqusb::CardState::usable: return "usable";
    case kvqusb::CardState::no_access: return "no_access";
    case kvqusb::CardState::busy: return "busy";
    case kvqusb::CardState::open_here: return "open_here";
    case kvqusb::CardState::no_answer: return "no_answer";
    case kvqusb::CardState::other_process: return "other_process";
  }
  // Reached only by a value outside the cases above, so the caller still gets a valid string.
  return "unknown";
}

const char *GenerationName(kvqusb::Generation generation) {
  return generation == kvqusb::Generation::v2 ? "V2.x" : "V1.x";
}

void PrintText(const std::vector<kvqusb::CardEntry> &cards) {
  if (cards.empty()) {
    Out("No card found.\n");
    return;
  }
  for (const kvqusb::CardEntry &card : cards) {
    if (card.usable()) {
      Out("{}  {}  {}  serial {}  firmware {}\n", card.path, GenerationName(card.generation),
                 card.high_speed ? "high speed" : "full speed", card.serial_number,
                 card.firmware_version.to_string(2));
    } else {
      Out("{}  {}  not usable: {}\n", card.path, GenerationName(card.generation), card.why);
    }
  }
}

void PrintJson(const std::vector<kvqusb::CardEntry> &cards) {
  // An explicit array makes an empty list print as []; a default json value would print as null.
  nlohmann::json list = nlohmann::json::array();
  for (const kvqusb::CardEntry &card : cards) {
    nlohmann::json entry = {
        {"path", card.path},
        {"generation", static_cast<int>(card.generation)},
        {"state", StateName(card.state)},
        {"usable", card.usable()},
    };
    if (card.usable()) {
      entry["high_speed"] = card.high_speed;
      entry["serial_number"] = card.serial_number;
      entry["firmware_version"] = card.firmware_version.to_string(2);
    } else {
      entry["why"] = card.why;
      // A zero holder_pid is left out, so readers of the output must treat this key as optional.
      if (card.holder_pid != 0) entry["holder_pid"] = card.holder_pid;
    }
    list.push_back(std::move(entry));
  }
  // By default dump throws on text that is not valid UTF-8; with replace, a stray byte in a path
  // or reason becomes a replacement character and the list is still printed.
  Out("{}\n", list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

int RunList(const ListOptions &options) {
  // Both checks come before the search, and they end with different statuses: a bad setting is a
  // usage error, a problem with the card files a failure.
  if (auto error = CheckSimulateSetting()) return Complain(*error, kExitUsage);
  if (auto error = CheckSimulatedCardFiles()) return Complain(*error, kExitFailure);
  std::error_code ec;
  std::vector<kvqusb::CardEntry> cards = kvqusb::list_cards(ec);
  if (ec) return Fail(ec);
  if (options.json) {
    PrintJson(cards);
  } else {
    PrintText(cards);
  }
  return kExitOk;
}

}  // namespace

void AddListCommand(CLI::App &app, CommandTable *table) {
  auto options = std::make_shared<ListOptions>();
  auto *list = app.add_subcommand(
      "list", "List every card present: path, generation, link, serial number and firmware, or "
              "why it cannot be used");
  list->add_flag("--json", options->json, "Print one JSON array");
  (*table)[list] = [options] { return RunList(*options); };
}

}  // namespace kvqtool
