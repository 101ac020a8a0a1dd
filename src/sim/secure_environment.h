// Reading a setting from the process's environment.
#pragma once

namespace kvq {

// The value of the environment variable `name`, or null. On POSIX a program
// running with raised privileges (setuid) gets null, so it never takes a
// setting that names files from the environment of whoever started it.
const char *SecureGetEnv(const char *name);

}  // namespace kvq
