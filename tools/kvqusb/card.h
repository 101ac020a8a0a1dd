// What every command that talks to the card shares: which card, locating
// it, and reporting the library's failures.
#pragma once

#include <string>
#include <system_error>

#include "exit_status.h"
#include "kvqusb.hpp"

namespace kvqtool {

// Prints "kvqusb: <the library's message> (code N)" on stderr (for code 2
// followed by the process that holds the library); returns kExitFailure.
int Fail(const std::error_code &error);
// Prints "kvqusb: <text>" on stderr; returns `exit_code`.
int Complain(const std::string &text, int exit_code);

// The card the global --device or --serial chose (empty: the library's own
// search). Set once, from the command line, before any command runs.
void SetCardChoice(const kvqusb::Choice &choice);
const kvqusb::Choice &ChosenCard();
// "the card at PATH", "the card with serial number N" or "the card".
std::string ChosenCardName();

// Checks the simulated card's setting (a bad one is a usage error), then
// locates the chosen card. Returns kExitOk when the card answered, else the
// exit status to end with.
int OpenCard(kvqusb::Card *card);

}  // namespace kvqtool
