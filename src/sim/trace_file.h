// The trace setting's sink: every line the device host traces, appended to a file.
//
// The trace is best effort and must never harm the client: it is written
// only to a regular file (never through a symbolic link, never a FIFO, a
// socket or a device, opened without blocking), it stops before the
// process's file-size limit, and a write that fails ends it quietly. No
// write raises a signal (SIGPIPE, SIGXFSZ) in the client.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "driver/device_host.h"

namespace kvq::sim {

class TraceFile : public TraceSink {
 public:
  // Null, with *why saying what is wrong with the path, when `file` is not a
  // regular file or cannot be opened for appending (created 0644 less the
  // umask when missing).
  static std::shared_ptr<TraceFile> Open(const std::string &file, std::string *why);
  ~TraceFile() override;
  TraceFile(const TraceFile &) = delete;
  TraceFile &operator=(const TraceFile &) = delete;

  // One write per line, so that lines from several processes never mix.
  void Line(const std::string &line) override;
  // False once the trace has ended (a failed write, the file-size limit).
  bool tracing() const;

 private:
  explicit TraceFile(int fd) : fd_(fd) {}
  mutable std::mutex mutex_;
  int fd_;
};

}  // namespace kvq::sim
