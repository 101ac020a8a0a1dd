#include "stop_signal.h"

#include <csignal>

namespace kvqtool {
namespace {

volatile std::sig_atomic_t stop_signal = 0;

extern "C" void NoteStop(int signal_number) { stop_signal = signal_number; }

}  // namespace

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = NoteStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Past a file-size limit a write should fail like a full disk, not end
  // the process with the file unfinished.
  std::signal(SIGXFSZ, SIG_IGN);
}

bool StopRequested() { return stop_signal != 0; }

const char *StopSignalName() {
  switch (stop_signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return nullptr;
  }
}

}  // namespace kvqtool
