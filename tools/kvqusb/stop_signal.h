// Ctrl-C and SIGTERM end a recording cleanly: the handlers only note the
// signal, and the record loop stops the acquisition and finishes the file.
#pragma once

namespace kvqtool {

void InstallStopHandlers();
bool StopRequested();
// The signal that asked to stop ("SIGINT", "SIGTERM"), or nullptr.
const char *StopSignalName();

}  // namespace kvqtool
