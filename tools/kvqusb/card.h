// What every command that talks to the card shares: locating it, telling
// the generations apart, and reporting the library's failures.
#pragma once

#include <cstdint>
#include <string>

#include "kvqusb.h"

namespace kvqtool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Prints "kvqusb: <the library's message> (code N)" on stderr; returns
// kExitFailure.
int Fail(ResultCode code);
// Prints "kvqusb: <text>" on stderr; returns `exit_code`.
int Complain(const std::string &text, int exit_code);

// Checks the simulated card's setting (a bad one is a usage error), then
// locates the card with KVQUSB_InitCard into a zeroed record. Returns
// kExitOk when the card answered, else the exit status to end with.
int OpenCard(CardRecord *record);

// The generation of the located card (1 or 2), from its driver text.
int Generation(const CardRecord &record);
bool HighSpeed(const CardRecord &record);

// "a.b.c.d" of a packed file version; "major.minor" of a firmware version.
std::string VersionText(uint32_t packed);
std::string FirmwareText(uint32_t firmware);

// The samples per second the card really streams (all channels together):
// ActualFrequency on the first generation; on the second the stream rate
// that StreamFlags gives (bit 2 halves it, bit 3 doubles it for a frame of
// two).
double StreamRate(const CardRecord &record);

}  // namespace kvqtool
