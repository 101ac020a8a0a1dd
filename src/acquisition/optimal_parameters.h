// A working parameter set for the located generation.
#pragma once

#include "core/library.h"

namespace kvq {

ResultCode SetOptimalAcqParameters(Library &lib, CardRecord *record);

}  // namespace kvq
