// PENDING: placeholder so the tree links while this file's issue is open.
// Its owner replaces the whole file.
#include "core/other_process.h"

namespace kvq {

bool TestOtherProcess(Library &) { return false; }

}  // namespace kvq
