/* The C side of the Python streaming benchmark: the loop a C client runs,
 * loaded by bench/python_stream.py into the same process (and the same
 * acquisition) as the Python package, so both read the same card. */
#include <stdint.h>

#include "kvqusb.h"

#if defined(_WIN32)
#define KVQ_BENCH_EXPORT __declspec(dllexport)
#else
#define KVQ_BENCH_EXPORT __attribute__((visibility("default")))
#endif

/* Fetches `count` buffers into `buffer`, waiting out not-ready answers.
 * Returns 0, or the first other failure's result code. */
KVQ_BENCH_EXPORT int32_t kvq_bench_stream(void *buffer, uint32_t count) {
  for (uint32_t i = 0; i < count;) {
    ResultCode r = KVQUSB_GetBuf(buffer);
    if (r == ResOk) {
      ++i;
    } else if (r != ResBufferNotReady) {
      return r;
    }
  }
  return ResOk;
}
