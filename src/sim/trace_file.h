// The trace setting's sink: every line the router traces, appended to a file.
#pragma once

#include <memory>
#include <string>

#include "platform/device_router.h"

namespace kvq::sim {

class TraceFile : public TraceSink {
 public:
  // Null when the file cannot be opened for appending. A symbolic link at
  // `file` is refused rather than followed.
  static std::shared_ptr<TraceFile> Open(const std::string &file);
  ~TraceFile() override;
  TraceFile(const TraceFile &) = delete;
  TraceFile &operator=(const TraceFile &) = delete;

  // One write per line, so that lines from several processes never mix.
  void Line(const std::string &line) override;

 private:
  explicit TraceFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace kvq::sim
