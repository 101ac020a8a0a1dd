#include "sim/trace_file.h"

#include "platform/small_files.h"

namespace kvq::sim {

std::shared_ptr<TraceFile> TraceFile::Open(const std::string &file) {
  int fd = OpenForAppend(file);
  if (fd < 0) return nullptr;
  return std::shared_ptr<TraceFile>(new TraceFile(fd));
}

TraceFile::~TraceFile() { CloseFile(fd_); }

// The trace is best effort: a full disk never makes a request fail.
void TraceFile::Line(const std::string &line) { WriteAll(fd_, line + '\n'); }

}  // namespace kvq::sim
