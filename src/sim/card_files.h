// The files a simulated card's settings name (its state and its trace),
// checked before the card is presented: a card whose files are refused is
// not presented at all, and the reason is what the tool tells its user.
#pragma once

#include <memory>
#include <string>

#include "sim/card_settings.h"
#include "sim/trace_file.h"

namespace kvq::sim {

// True when the card may use its files; *trace is then the open trace (null
// without one). False with *why, e.g. "state file /dev/null is not a regular
// file (a character device)".
bool OpenCardFiles(const CardSettings &settings, std::shared_ptr<TraceFile> *trace,
                   std::string *why);

}  // namespace kvq::sim
