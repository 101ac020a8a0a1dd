// The process's one Library, made when the library is loaded and destroyed
// when it is unloaded. Null outside that span. Called under the export lock;
// in a process forked from the one that loaded the library, the first call
// makes the child a Library of its own (the parent's is the parent's).
#pragma once

#include "core/library.h"

namespace kvq {

Library *ProcessLibrary();
Platform *ProcessPlatform();

}  // namespace kvq
