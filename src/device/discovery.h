// Locating the card among the driver's device interfaces, and its three pipes.
#pragma once

#include "core/library.h"

namespace kvq {

// Searches the interfaces of CardInterfaceClass for the generation's match
// string ("vid_<vendor>&pid_<its product>"); on found, DevicePath holds the
// interface's path.
bool FindCardInterface(Library &lib, const CardProfile &profile);
// Locates the card when none is, then opens the three pipes: 0, 1 or 6.
ResultCode OpenCard(Library &lib);
void ClosePipes(Library &lib);
// ClosePipes unless an acquisition runs.
void CloseIfIdle(Library &lib);
// The card is lost: the pipes are closed, no acquisition runs and the card
// must be located again. Answers 6 (ResCardRemoved), or 2 (ResOtherProcess)
// when the failed request's error was ERROR_INVALID_HANDLE. Every failure
// path that gives the card up ends here.
ResultCode CardLost(Library &lib, uint32_t request_error = kErrorSuccess);

}  // namespace kvq
