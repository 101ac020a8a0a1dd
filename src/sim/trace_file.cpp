#include "sim/trace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kvq::sim {

std::shared_ptr<TraceFile> TraceFile::Open(const std::string &file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return nullptr;
  return std::shared_ptr<TraceFile>(new TraceFile(fd));
}

TraceFile::~TraceFile() { ::close(fd_); }

void TraceFile::Line(const std::string &line) {
  std::string text = line + '\n';
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the trace is best effort; the library never fails for it
    done += static_cast<size_t>(n);
  }
}

}  // namespace kvq::sim
