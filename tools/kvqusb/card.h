// What every command that talks to the card shares: locating it and
// reporting the library's failures.
#pragma once

#include <string>
#include <system_error>

#include "exit_status.h"
#include "kvqusb.hpp"

namespace kvqtool {

// Prints "kvqusb: <the library's message> (code N)" on stderr; returns
// kExitFailure.
int Fail(const std::error_code &error);
// Prints "kvqusb: <text>" on stderr; returns `exit_code`.
int Complain(const std::string &text, int exit_code);

// Checks the simulated card's setting (a bad one is a usage error), then
// locates the card. Returns kExitOk when the card answered, else the exit
// status to end with.
int OpenCard(kvqusb::Card *card);

}  // namespace kvqtool
