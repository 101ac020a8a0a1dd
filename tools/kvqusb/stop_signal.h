// SIGINT (Ctrl-C), SIGTERM, SIGHUP and SIGQUIT end a recording cleanly: the
// handlers only note the signal, and the record loop stops the acquisition
// and finishes the file. SIGPIPE is ignored, so that a reader that goes
// away shows as a failed write, and so is SIGXFSZ (a file-size limit).
#pragma once

namespace kvqtool {

void InstallStopHandlers();
bool StopRequested();
// The signal that asked to stop ("SIGINT"...), or nullptr.
const char *StopSignalName();

}  // namespace kvqtool
