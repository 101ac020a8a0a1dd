// PENDING: placeholder so the tree links while this file's issue is open.
// Its owner replaces the whole file.
#include "core/messages.h"

namespace kvq {

const char *const MessageTable[kMessageCount] = {};
const char *GetErrMessage(int32_t) { return ""; }

}  // namespace kvq
