// The process's Library as the exports see it: the one the running test
// made, instead of the one a loaded shared library makes for itself.
#include "test_process_library.h"

#include "abi/process_library.h"

namespace kvq {
namespace testing {

Library *current_library = nullptr;
Platform *current_platform = nullptr;

}  // namespace testing

Library *ProcessLibrary() { return testing::current_library; }
Platform *ProcessPlatform() { return testing::current_platform; }

}  // namespace kvq
