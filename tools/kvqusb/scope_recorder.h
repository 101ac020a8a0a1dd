// scope --record FILE: recordings started and stopped from the page while it
// watches. Each goes through the same files and writers as `record` (a
// finished file, FILE.part while it runs, FILE.partial when it fails,
// SigMF metadata with its gaps), to FILE for the first and FILE-2, FILE-3...
// for the next ones: a recording never replaces a file, and the page never
// names one. The buffers come from the scope's acquisition thread; the page's
// requests from the server's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "recording_files.h"
#include "scope/capture.h"

namespace kvqtool {

struct ScopeRecordOptions {
  RecordingRequest request;  // request.output empty: no --record
  std::optional<uint64_t> samples;
  std::optional<double> time;
  std::optional<uint64_t> buffers;
};

class ScopeRecorder : public kvqscope::BufferSink {
 public:
  // `lost_so_far` tells the samples the stream has lost since it began.
  ScopeRecorder(ScopeRecordOptions options, StreamShape shape, RecordingFacts facts,
                std::function<uint64_t()> lost_so_far);
  ~ScopeRecorder() override;

  // Checks, before the card is touched, that FILE can take recordings: a
  // format that can be told, and a regular file's name (not standard
  // output, a FIFO or a device). false with *error and *status.
  static bool Check(const ScopeRecordOptions &options, std::string *error, int *status);

  // From the page: the next buffer starts a recording, or the running one
  // ends with the buffer before.
  void Request(bool on) { wanted_.store(on, std::memory_order_relaxed); }

  void Buffer(const int16_t *samples, size_t count) override;
  void Overrun() override;
  // After the acquisition thread has ended: a recording still running ends.
  void Finish();

  kvqscope::RecordStatus status() const;
  bool lost_any() const { return lost_any_; }
  bool failed_any() const { return failed_any_; }

  // FILE, FILE-2, FILE-3...: the name of the n-th recording (for SigMF the
  // base name's).
  static std::string NthName(const std::string &file, unsigned n);

 private:
  void Begin();
  void End(bool write_failed);
  std::optional<uint64_t> SampleLimit() const;

  const ScopeRecordOptions options_;
  const StreamShape shape_;
  const RecordingFacts facts_;
  std::function<uint64_t()> lost_so_far_;
  std::atomic<bool> wanted_{false};

  // The running recording (the acquisition thread's).
  std::unique_ptr<RunOutputs> outputs_;
  std::unique_ptr<RecordingFiles> files_;
  std::vector<Gap> gaps_;
  uint64_t lost_at_start_ = 0;
  uint64_t buffers_ = 0;
  unsigned next_name_ = 1;
  bool lost_any_ = false;
  bool failed_any_ = false;

  mutable std::mutex mutex_;
  kvqscope::RecordStatus status_;
};

}  // namespace kvqtool
