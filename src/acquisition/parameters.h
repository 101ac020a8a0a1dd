// Checking, deriving and programming the acquisition parameters.
#pragma once

#include <cstdint>

#include "core/library.h"

namespace kvq {

// The first generation's divider of its 10 MHz base clock for a requested
// frequency between 1250 and 500000 Hz.
uint32_t ClockDivider(double frequency);

ResultCode SetParameters(Library &lib, CardRecord *record);
void SaveParameterSnapshot(Library &lib, const CardRecord &record);
bool ParametersUnchanged(const Library &lib, const CardRecord &record);

}  // namespace kvq
