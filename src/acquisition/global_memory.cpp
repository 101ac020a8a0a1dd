// PENDING: placeholder so the tree links while this file's issue is open.
// Its owner replaces the whole file.
#include "acquisition/buffers.h"

namespace kvq {

void *AllocateMemBufG(Platform &, Handle *, int32_t) { return nullptr; }
int32_t FreeMemBufG(Platform &, Handle) { return 0; }

}  // namespace kvq
