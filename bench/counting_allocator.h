// Counts every heap allocation of the benchmark process: the C allocator's
// entry points are replaced by counting ones over glibc's own, and C++'s
// operator new reaches them too. Only the benchmark binary links this.
#pragma once

#include <cstdint>

namespace kvq::bench {

// Allocations (malloc, calloc, realloc, the aligned forms, operator new)
// made since the process started.
uint64_t HeapAllocations();

}  // namespace kvq::bench
