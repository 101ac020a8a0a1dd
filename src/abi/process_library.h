// The process's one Library, made when the library is loaded and destroyed
// when it is unloaded. Null outside that span.
#pragma once

#include "core/library.h"

namespace kvq {

Library *ProcessLibrary();
Platform *ProcessPlatform();

}  // namespace kvq
