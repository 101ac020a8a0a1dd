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

}  // namespace kvqtool
