#include "stop_signal.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace kvqtool {
namespace {

volatile std::sig_atomic_t stop_signal = 0;
// When the first stop signal came (CLOCK_MONOTONIC), written by the handler
// before stop_signal.
timespec stop_time{};
timer_t kick_timer{};
volatile std::sig_atomic_t kick_timer_made = 0;

// The kick interrupts a blocked call; there is nothing to do in it.
constexpr int kKickSignal = SIGALRM;

extern "C" void NoteKick(int) {}

extern "C" void NoteStop(int signal_number) {
  if (stop_signal != 0) return;
  const int saved = errno;
  clock_gettime(CLOCK_MONOTONIC, &stop_time);
  stop_signal = signal_number;
  if (kick_timer_made != 0) {
    // At once (the signal may have gone to another thread), then again and
    // again: a kick that lands just before a write begins is followed by one
    // that finds it blocked.
    itimerspec kick{};
    kick.it_value.tv_nsec = 1000000;
    kick.it_interval.tv_sec = 0;
    kick.it_interval.tv_nsec = std::chrono::nanoseconds(kStopKick).count();
    timer_settime(kick_timer, 0, &kick, nullptr);  // async-signal-safe
  }
  errno = saved;
}

struct Named {
  int number;
  const char *name;
};
constexpr Named kStopSignals[] = {
    {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}};

void Handle(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigfillset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked write must come back
  sigaction(signal_number, &action, nullptr);
}

}  // namespace

void InstallStopHandlers() {
  Handle(kKickSignal, NoteKick);
  if (kick_timer_made == 0) {
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = kKickSignal;
    event.sigev_notify_thread_id = static_cast<pid_t>(syscall(SYS_gettid));
    if (timer_create(CLOCK_MONOTONIC, &event, &kick_timer) == 0) kick_timer_made = 1;
  }
  for (const Named &signal : kStopSignals) Handle(signal.number, NoteStop);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

bool StopRequested() { return stop_signal != 0; }

bool StopGraceOver() {
  if (stop_signal == 0) return false;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const auto since = std::chrono::seconds(now.tv_sec - stop_time.tv_sec) +
                     std::chrono::nanoseconds(now.tv_nsec - stop_time.tv_nsec);
  return since >= kStopGrace;
}

const char *StopSignalName() {
  for (const Named &signal : kStopSignals) {
    if (signal.number == stop_signal) return signal.name;
  }
  return nullptr;
}

}  // namespace kvqtool
