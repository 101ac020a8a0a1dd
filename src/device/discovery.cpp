// PENDING: placeholder so the tree links while this file's issue is open.
// Its owner replaces the whole file.
#include "device/discovery.h"

namespace kvq {

bool FindCardInterface(Library &, CardGeneration) { return false; }
ResultCode OpenCard(Library &) { return ResNotConnected; }
void ClosePipes(Library &) {}
void CloseIfIdle(Library &) {}

}  // namespace kvq
