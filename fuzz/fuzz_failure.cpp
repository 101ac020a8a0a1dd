/*
 * Reports the broken property on stderr, then aborts the process.
 */
#include <cstdio>
#include <cstdlib>

#include "fuzz_target.h"

void FuzzFailure(const char *what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}
