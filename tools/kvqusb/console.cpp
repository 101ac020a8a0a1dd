#include "console.h"

#include "exit_status.h"

namespace kvqtool {
namespace {

// Set once a write to the stream failed; fwrite's error flag says the same
// for stdio, this also covers text that could not be made.
bool stdout_failed = false;
bool stderr_failed = false;

}  // namespace

void NoteOutputFailed(std::FILE *stream) noexcept {
  if (stream == stdout) stdout_failed = true;
  if (stream == stderr) stderr_failed = true;
}

void Print(std::FILE *stream, std::string_view text) noexcept {
  if (text.empty()) return;
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) NoteOutputFailed(stream);
}

int ExitStatusWithOutputs(int status) noexcept {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) stdout_failed = true;
  if (std::fflush(stderr) != 0 || std::ferror(stderr) != 0) stderr_failed = true;
  if (stdout_failed && !stderr_failed) {
    Print(stderr, "kvqusb: standard output could not be written (closed or full)\n");
  }
  const bool failed = stdout_failed || stderr_failed;
  if (failed && (status == kExitOk || status == kExitLost)) return kExitOutput;
  return status;
}

}  // namespace kvqtool
