// Checking, deriving and programming the acquisition parameters.
#pragma once

#include <cstdint>

#include "core/library.h"

namespace kvq {

// The first generation's 10 MHz base clock and the range of requests it can
// be divided down to, both ends included.
inline constexpr double kBaseClockHz = 10000000.0;
inline constexpr double kFirstGenerationMinHz = 1250.0;
inline constexpr double kFirstGenerationMaxHz = 500000.0;

// Whether a first-generation request lies in that range; a NaN lies in none.
bool InFirstGenerationRange(double frequency);

// The first generation's divider of its 10 MHz base clock for a requested
// frequency between 1250 and 500000 Hz; 0 for a request outside that range.
uint32_t ClockDivider(double frequency);

ResultCode SetParameters(Library &lib, CardRecord *record);
void SaveParameterSnapshot(Library &lib, const CardRecord &record);
bool ParametersUnchanged(const Library &lib, const CardRecord &record);

}  // namespace kvq
