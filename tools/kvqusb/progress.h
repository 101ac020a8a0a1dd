// The progress line of a recording, redrawn in place on stderr a few times a
// second, only when stderr is a terminal.
#pragma once

#include <cstdint>

namespace kvqtool {

struct RecordCounts {
  double elapsed = 0;  // seconds since the start
  uint64_t samples = 0;  // written
  uint64_t fetched = 0;  // delivered by the driver, written or not
  uint64_t buffers = 0;
  uint64_t not_ready = 0;
  uint64_t overwritten = 0;
};

class Progress {
 public:
  explicit Progress(bool wanted);  // shown when wanted and stderr is a terminal

  void Update(const RecordCounts &counts);  // redraws at most every 0.25 s
  void Finish(const RecordCounts &counts);  // the last state, then a new line

 private:
  void Draw(const RecordCounts &counts);

  bool shown_;
  double last_drawn_ = -1;
};

}  // namespace kvqtool
