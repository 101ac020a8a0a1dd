// The tool's exit statuses: one table for every command. --help, the man
// page and the README show the same table.
#pragma once

namespace kvqtool {

// The command did what it was asked.
inline constexpr int kExitOk = 0;
// The card or the library failed ("kvqusb: <the library's message> (code N)"
// on standard error), or something else went wrong that is not one of below.
inline constexpr int kExitFailure = 1;
// A usage error: an unknown command or option, a value out of range, a bad
// KVQUSB_SIMULATE; nothing was sent to the card.
inline constexpr int kExitUsage = 2;
// record: the recording is complete but samples were lost (the driver
// overwrote buffers, or the card dropped samples), also when it was stopped
// by a signal.
inline constexpr int kExitLost = 3;
// An output could not be written (a full disk, standard output or error
// closed or full, a summary or metadata file refused): the card was stopped
// and the data file finished with what could be written.
inline constexpr int kExitOutput = 4;

// The same table for --help and the man page. When several apply, the first
// of 2, 1, 4, 3 is the status.
inline constexpr const char *kExitStatusHelp =
    "Exit status (every command):\n"
    "  0  success\n"
    "  1  a failure of the card or the library (kvqusb: <message> (code N)), or another failure\n"
    "  2  a usage error: an unknown command or option, a value out of range, a bad\n"
    "     KVQUSB_SIMULATE; nothing was sent to the card\n"
    "  3  record: the recording is complete but samples were lost (also when stopped by a\n"
    "     signal)\n"
    "  4  an output could not be written (a full disk, standard output or error closed or\n"
    "     full, a summary or metadata file): the card was stopped and the data file finished\n"
    "     with what could be written\n"
    "  When several apply: 2, then 1, then 4, then 3.\n";

}  // namespace kvqtool
