// PENDING: placeholder so the tree links while this file's issue is open.
// Its owner replaces the whole file.
#include "acquisition/buffers.h"

namespace kvq {

ResultCode GetBuf(Library &, void *) { return ResTransferNotStarted; }
ResultCode GetLastBuf(Library &, void *) { return ResTransferNotStarted; }

}  // namespace kvq
