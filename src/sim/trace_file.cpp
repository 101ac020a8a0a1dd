#include "sim/trace_file.h"

#include "sim/small_files.h"

namespace kvq::sim {

std::shared_ptr<TraceFile> TraceFile::Open(const std::string &file, std::string *why) {
  FileFacts facts;
  int fd = OpenRegularFile(file, FileAccess::kAppend, &facts, why);
  if (fd < 0) return nullptr;
  return std::shared_ptr<TraceFile>(new TraceFile(fd));
}

TraceFile::~TraceFile() { CloseFile(fd_); }

void TraceFile::Line(const std::string &line) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (fd_ < 0) return;
  std::string text = line + '\n';
  // A line that would cross the file-size limit is not begun: the trace
  // ends with whole lines.
  if (FitsFileSizeLimit(fd_, text.size()) && WriteAll(fd_, text)) return;
  CloseFile(fd_);
  fd_ = -1;
}

bool TraceFile::tracing() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return fd_ >= 0;
}

}  // namespace kvq::sim
