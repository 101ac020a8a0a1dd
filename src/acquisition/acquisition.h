// Starting and stopping the continuous acquisition, and the tick timer.
#pragma once

#include <cstdint>

#include "core/library.h"

namespace kvq {

ResultCode StartAcquisition(Library &lib, CardRecord *record);
ResultCode StopAcquisition(Library &lib, CardRecord *record);
// Second generation: polls the card until it is ready or 2000 ms have passed.
ResultCode WaitUntilReady(Library &lib);
void StartTimer(Library &lib, uint32_t duration_ms);
bool TimerRunning(Library &lib);

}  // namespace kvq
