// The benchmark families and the names the summary table finds them by.
#pragma once

#include <cstdint>

namespace kvq::bench {

inline constexpr int64_t kBufferLengths[] = {16384, 131072, 1048576};
inline constexpr const char kMemcpyName[] = "buffer/memcpy";
inline constexpr const char kGetBufName[] = "buffer/KVQUSB_GetBuf";
inline constexpr const char kAllocationsCounter[] = "allocs_per_buffer";
// Per-call benchmarks are named "call/<export>".
inline constexpr const char kCallPrefix[] = "call/";

void RegisterBufferBenchmarks();
void RegisterCallBenchmarks();

}  // namespace kvq::bench
