// PENDING: placeholder so the tree links while this file's issue is open.
// Its owner replaces the whole file.
#include "core/attach_detach.h"

namespace kvq {

void ProcessAttach(Library &) {}
void ProcessDetach(Library &) {}

}  // namespace kvq
