/*
 * Vets the files named in a card's settings: the state file is test-loaded, then the trace file is
 * opened, and the first failure ends the check with its reason.
 */
#include "sim/card_files.h"

#include "sim/card_state_file.h"

namespace kvq::sim {

bool OpenCardFiles(const CardSettings &settings, std::shared_ptr<TraceFile> *trace,
                   std::string *why) {
  trace->reset();
  std::string problem;
  if (!settings.state_file.empty()) {
    // Loaded only as a check; the identity read here is discarded.
    CardIdentity scratch;
    if (!LoadCardState(settings.state_file, &scratch, &problem)) {
      *why = "state file " + settings.state_file + " " + problem;
      return false;
    }
  }
  if (!settings.trace_file.empty()) {
    *trace = TraceFile::Open(settings.trace_file, &problem);
    if (!*trace) {
      *why = "trace file " + settings.trace_file + " " + problem;
      return false;
    }
  }
  return true;
}

}  // namespace kvq::sim
