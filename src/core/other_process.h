// The machine-wide marker that tells whether another process has the library
// loaded, and which process that is.
#pragma once

#include <string>

#include "core/library.h"

namespace kvq {

inline constexpr const char kMarkerName[] = "dllmemfileKVQUSB";

// Creates or opens the marker into MappingHandle; true when another process
// already held it.
bool TestOtherProcess(Library &lib);
// KVQUSB_InitCard's re-test: lets go of this process's own handle, then
// tests again into OtherProcessBusy; true when another process still holds
// the marker.
bool RetestOtherProcess(Library &lib);

// The holder as clients are told it: "process 1234 (python3)", or "an
// unknown process" when the marker does not say (or says a process that does
// not hold it). *holder gets the PID and program (0 and "" when unknown).
std::string OtherProcessText(Library &lib, ProcessName *holder = nullptr);

// KVQUSB_GetOtherProcess: 0, or 8 for a null pointer.
ResultCode GetOtherProcess(Library &lib, KvqProcessInfo *process);

}  // namespace kvq
