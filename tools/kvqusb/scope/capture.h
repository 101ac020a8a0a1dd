// The acquisition thread's loop: fetches every buffer the card delivers,
// hands it to the history and keeps the counts the page shows. It never
// waits for the page.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "history.h"
#include "kvqusb.hpp"

namespace kvqscope {

// Where the buffers come from: in the tool, the next buffer of the running
// acquisition; in tests, a scripted card. Returns the library's result code
// (0, 12 overwritten, 17 not ready, anything else ends the acquisition).
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  virtual int Read(int16_t *buffer) = 0;
};

// Gets every buffer the loop fetched, in order, on the loop's thread, and
// hears of every overrun: a recording made while the page watches.
class BufferSink {
 public:
  virtual ~BufferSink() = default;
  virtual void Buffer(const int16_t *samples, size_t count) = 0;
  virtual void Overrun() = 0;
};

// A recording started from the page (scope --record), as the page shows it.
struct RecordStatus {
  bool available = false;  // the scope was started with --record
  bool on = false;         // a recording runs
  uint64_t bytes = 0;      // the running (or last) recording's file size so far
  uint64_t lost = 0;       // samples it lost
  uint64_t done = 0;       // recordings finished
  std::string error;       // why the last one failed, if it did
};

// What the page shows about the stream; read while the loop runs.
struct CaptureCounts {
  uint64_t buffers = 0;       // fetched
  uint64_t samples = 0;       // fetched, all channels
  uint64_t overwritten = 0;   // answers that the driver overwrote buffers
  uint64_t not_ready = 0;     // answers that no buffer was ready in time
  uint64_t lost_samples = 0;  // estimated from the stream's clock; 0 when nothing was overwritten
  double elapsed = 0;         // seconds since the loop began
  bool ended = false;         // the loop has returned
  int failure = 0;            // the result that ended it, 0 when it was asked to stop
  RecordStatus record;        // filled in by the tool, not by the loop
};

class Capture {
 public:
  using Clock = std::function<double()>;  // seconds, monotonic

  Capture(SampleSource &source, History &history, uint32_t buffer_length, double stream_rate,
          Clock clock);

  // Runs until `stop` is set, a failed request, or the card stalls
  // (kvqusb::FetchLoop's rule; then the failure is 17). Once only.
  void Run(const std::atomic<bool> &stop, int16_t *buffer);

  CaptureCounts counts() const;
  // Before Run: every buffer also goes to `sink`.
  void set_sink(BufferSink *sink) { sink_ = sink; }

 private:
  void Publish();

  SampleSource &source_;
  History &history_;
  BufferSink *sink_ = nullptr;
  const uint32_t buffer_length_;
  // The loop and its counts (lost samples estimated from the stream's
  // clock), published after every request.
  kvqusb::FetchLoop loop_;
  int failure_ = 0;
  bool ended_ = false;

  mutable std::mutex mutex_;
  CaptureCounts shared_;
};

}  // namespace kvqscope
