// PENDING: placeholder so the tree links while this file's issue is open.
// Its owner replaces the whole file.
#include "acquisition/parameters.h"

namespace kvq {

uint32_t ClockDivider(double) { return 0; }
ResultCode SetParameters(Library &, CardRecord *) { return ResNotConnected; }
void SaveParameterSnapshot(Library &, const CardRecord &) {}
bool ParametersUnchanged(const Library &, const CardRecord &) { return false; }

}  // namespace kvq
