#include "platform/descriptors.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace kvq {

int MoveAboveStandardStreams(int fd) {
#ifdef _WIN32
  return fd;
#else
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  // Standard input, output or error was closed, and the kernel handed out
  // its number: what the program later writes to that stream would land in
  // this file.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
#endif
}

}  // namespace kvq
