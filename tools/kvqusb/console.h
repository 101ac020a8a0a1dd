// The tool's text on standard output and standard error. Printing never
// throws and never ends the tool: a stream that cannot be written (closed,
// full, a reader gone) is noted, the command goes on to its end (the card
// stopped, the file finished), and the exit status then says that an output
// could not be written (ExitStatusWithOutputs).
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <string_view>
#include <utility>

namespace kvqtool {

// Writes `text` to `stream` (stdout or stderr); a failure is noted, never
// thrown.
void Print(std::FILE *stream, std::string_view text) noexcept;
// Marks a stream as failed (for text that could not even be made).
void NoteOutputFailed(std::FILE *stream) noexcept;

template <typename... Args>
void Out(fmt::format_string<Args...> format, Args &&...args) noexcept {
  try {
    Print(stdout, fmt::format(format, std::forward<Args>(args)...));
  } catch (...) {
    NoteOutputFailed(stdout);
  }
}

template <typename... Args>
void Err(fmt::format_string<Args...> format, Args &&...args) noexcept {
  try {
    Print(stderr, fmt::format(format, std::forward<Args>(args)...));
  } catch (...) {
    NoteOutputFailed(stderr);
  }
}

// Flushes standard output and error and answers the status to exit with:
// `status` as it is when both were written whole or the command already
// failed (1) or was misused (2); kExitOutput when a success (0) or a
// recording that lost samples (3) could not print everything.
int ExitStatusWithOutputs(int status) noexcept;

}  // namespace kvqtool
