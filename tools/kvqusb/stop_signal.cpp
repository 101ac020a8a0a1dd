#include "stop_signal.h"

#include <csignal>

namespace kvqtool {
namespace {

volatile std::sig_atomic_t stop_signal = 0;

extern "C" void NoteStop(int signal_number) { stop_signal = signal_number; }

struct Named {
  int number;
  const char *name;
};
constexpr Named kStopSignals[] = {
    {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}};

}  // namespace

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = NoteStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const Named &signal : kStopSignals) sigaction(signal.number, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

bool StopRequested() { return stop_signal != 0; }

const char *StopSignalName() {
  for (const Named &signal : kStopSignals) {
    if (signal.number == stop_signal) return signal.name;
  }
  return nullptr;
}

}  // namespace kvqtool
