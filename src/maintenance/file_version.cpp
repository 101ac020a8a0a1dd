// PENDING: placeholder so the tree links while this file's issue is open.
// Its owner replaces the whole file.
#include "maintenance/identity.h"

namespace kvq {

uint32_t GetFVersion(Platform &, const char *) { return 0; }

}  // namespace kvq
