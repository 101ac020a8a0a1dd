// The process's Library as the exports see it in the benchmarks: the one the
// running benchmark's card made, so that a buffer request goes the whole
// way a client's does (the export, its lock, the library, the driver).
#include "bench_process_library.h"

#include "abi/process_library.h"

namespace kvq {
namespace bench {

Library *current_library = nullptr;
Platform *current_platform = nullptr;

}  // namespace bench

Library *ProcessLibrary() { return bench::current_library; }
Platform *ProcessPlatform() { return bench::current_platform; }

}  // namespace kvq
