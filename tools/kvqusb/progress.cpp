/*
 * Keeps one status line on standard error, redrawn in place and only when that is a terminal;
 * Update limits how often it is drawn, while Finish draws the last counts regardless and ends the
 * line.
 */
#include "progress.h"

#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cstdio>

namespace kvqtool {

Progress::Progress(bool wanted) : shown_(wanted && isatty(STDERR_FILENO) == 1) {}

void Progress::Update(const RecordCounts &counts) {
  // After a draw at 1.00 s, a call at 1.20 s is skipped and one at 1.25 s draws.
  if (!shown_ || counts.elapsed - last_drawn_ < 0.25) return;
  Draw(counts);
}

void Progress::Finish(const RecordCounts &counts) {
  if (!shown_) return;
  Draw(counts);
  std::fputc('\n', stderr);
}

void Progress::Draw(const RecordCounts &counts) {
  last_drawn_ = counts.elapsed;
  const double rate = counts.elapsed > 0 ? static_cast<double>(counts.samples) / counts.elapsed : 0;
  // Formatted into a fixed buffer: the record loop allocates nothing.
  std::array<char, 256> line{};
  auto result = fmt::format_to_n(
      line.data(), line.size() - 1,
      "\r{:7.1f} s  {:>12} samples  {:9.1f} MB  {:9.3f} MS/s  {:>7} buffers  {} not ready  {} "
      "overwritten\x1b[K",
      counts.elapsed, counts.samples, 2.0 * static_cast<double>(counts.samples) / 1e6, rate / 1e6,
      counts.buffers, counts.not_ready, counts.overwritten);
  // format_to_n returns the untruncated length, so a 300-character line is cut to the 255 the
  // buffer holds.
  std::fwrite(line.data(), 1, result.size < line.size() ? result.size : line.size() - 1, stderr);
  std::fflush(stderr);
}

}  // namespace kvqtool
