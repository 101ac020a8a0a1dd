// PENDING (foundation issue): load and unload of the shared library.
#include "core/process_library.h"

namespace kvq {

Library *ProcessLibrary() { return nullptr; }
Platform *ProcessPlatform() { return nullptr; }

}  // namespace kvq
