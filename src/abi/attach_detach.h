// What runs when the library is loaded into and unloaded from a process.
#pragma once

#include "core/library.h"

namespace kvq {

void ProcessAttach(Library &lib);
void ProcessDetach(Library &lib);

}  // namespace kvq
