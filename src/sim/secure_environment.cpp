/*
 * Reads environment variables, withholding them from privileged processes on non-Windows builds.
 */
#include "sim/secure_environment.h"

#include <cstdlib>

namespace kvq {

const char *SecureGetEnv(const char *name) {
#if defined(_WIN32)
  return std::getenv(name);
#else
  return secure_getenv(name);
#endif
}

}  // namespace kvq
