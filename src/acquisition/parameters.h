// Checking, deriving and programming the acquisition parameters.
#pragma once

#include <cstdint>

#include "core/library.h"

namespace kvq {

// The first generation's 10 MHz base clock and the range of requests it can
// be divided down to, both ends included (its card profile's rate rule).
inline constexpr double kBaseClockHz = kCardProfiles[0].rate.base_clock_hz;
inline constexpr double kFirstGenerationMinHz = kCardProfiles[0].rate.min_hz;
inline constexpr double kFirstGenerationMaxHz = kCardProfiles[0].rate.max_hz;

// Whether a first-generation request lies in that range; a NaN lies in none.
bool InFirstGenerationRange(double frequency);

// The first generation's divider of its 10 MHz base clock for a requested
// frequency between 1250 and 500000 Hz; 0 for a request outside that range.
// The rule itself is the profile's (kvqusb::clock_divider).
uint32_t ClockDivider(double frequency);

ResultCode SetParameters(Library &lib, CardRecord *record);
void SaveParameterSnapshot(Library &lib, const CardRecord &record);
bool ParametersUnchanged(const Library &lib, const CardRecord &record);

}  // namespace kvq
