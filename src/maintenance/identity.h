// Card initialisation and identity: versions, serial number, EEPROM area.
#pragma once

#include <cstdint>

#include "core/library.h"

namespace kvq {

ResultCode InitCard(Library &lib, CardRecord *record);
ResultCode InitialiseCard(Library &lib, CardRecord *record);
ResultCode ReadCardInfo(Library &lib, CardRecord *record);
ResultCode SetSerialNo(Library &lib, CardRecord *record);
ResultCode WriteEEPArea(Library &lib, CardRecord *record);
ResultCode ReadEEPArea(Library &lib, CardRecord *record);

// The driver texts, Windows-1252 (the profiles' driver_text).
inline constexpr const char *kDriverTextFirstGeneration = kCardProfiles[0].driver_text;
inline constexpr const char *kDriverTextSecondGeneration = kCardProfiles[1].driver_text;
// The module whose version fills LibraryVersion is kLibraryModuleName
// (platform/platform.h): the library's own file.

}  // namespace kvq
