// Locating the card among the driver's device interfaces, and its three pipes.
#pragma once

#include "core/library.h"

namespace kvq {

enum class CardGeneration { kFirst, kSecond };

// Searches the interfaces of CardInterfaceClass for the generation's match
// string; on found, DevicePath holds the interface's path.
bool FindCardInterface(Library &lib, CardGeneration generation);
// Locates the card when none is, then opens the three pipes: 0, 1 or 6.
ResultCode OpenCard(Library &lib);
void ClosePipes(Library &lib);
// ClosePipes unless an acquisition runs.
void CloseIfIdle(Library &lib);

}  // namespace kvq
