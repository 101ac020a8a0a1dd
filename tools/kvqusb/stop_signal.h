// SIGINT (Ctrl-C), SIGTERM, SIGHUP and SIGQUIT end a recording cleanly: the
// handlers note the signal, and the record loop stops the acquisition and
// finishes the file. SIGPIPE is ignored, so that a reader that goes away
// shows as a failed write, and so is SIGXFSZ (a file-size limit).
//
// A stop must stop even while the tool is blocked writing to a reader that
// has stalled (a paused pager, a stopped consumer). So the handlers do not
// restart what they interrupt, and from the first stop signal on a timer
// interrupts the thread that installed them every kStopKick, whichever
// thread the signal itself was delivered to: a write blocked then returns,
// and WriteAll (sample_writer.h) gives up on it once kStopGrace has passed
// since the stop. The bytes it could not hand on count as not written.
#pragma once

#include <chrono>

namespace kvqtool {

// How long a write still waits for a slow reader after a stop signal, so
// that a reader that is merely slow gets the buffer in hand.
inline constexpr std::chrono::milliseconds kStopGrace{500};
// How often a blocked call of the recording's thread is interrupted once a
// stop was asked for.
inline constexpr std::chrono::milliseconds kStopKick{100};

// Installs the handlers for the calling thread, which is the one the stop
// interrupts.
void InstallStopHandlers();
bool StopRequested();
// A stop was asked for more than kStopGrace ago: output still blocked is
// given up.
bool StopGraceOver();
// The signal that asked to stop ("SIGINT"...), or nullptr.
const char *StopSignalName();

}  // namespace kvqtool
