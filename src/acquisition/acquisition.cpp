// PENDING: placeholder so the tree links while this file's issue is open.
// Its owner replaces the whole file.
#include "acquisition/acquisition.h"

namespace kvq {

ResultCode StartAcquisition(Library &, CardRecord *) { return ResNotConnected; }
ResultCode StopAcquisition(Library &, CardRecord *) { return ResNotConnected; }
ResultCode WaitUntilReady(Library &) { return ResDriverFatal; }
void StartTimer(Library &, uint32_t) {}
bool TimerRunning(Library &) { return false; }

}  // namespace kvq
