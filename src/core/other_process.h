// The machine-wide marker that tells whether another process has the library
// loaded.
#pragma once

#include "core/library.h"

namespace kvq {

inline constexpr const char kMarkerName[] = "dllmemfileKVQUSB";

// Creates or opens the marker into MappingHandle; true when another process
// already held it.
bool TestOtherProcess(Library &lib);

}  // namespace kvq
