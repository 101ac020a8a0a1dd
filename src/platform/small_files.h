// The few file operations the simulated card needs (its state file and the
// trace), on POSIX and on Windows, where the simulated card is built into the
// DLL as well.
#pragma once

#include <cstddef>
#include <string>

namespace kvq {

// Appending, created with mode 0644 if missing; -1 on failure. POSIX refuses
// a symbolic link rather than following it.
int OpenForAppend(const std::string &file);
// The whole of `data`, retrying short writes; false on failure.
bool WriteAll(int fd, const std::string &data);
void CloseFile(int fd);

// A regular file of at most `max_bytes`; false when missing, unreadable or
// longer (POSIX: a symbolic link counts as missing).
bool ReadSmallFile(const std::string &file, size_t max_bytes, std::string *text);
// Replaces `file` atomically with `data`: written to a temporary beside it,
// flushed, then renamed over it. The old file stays when anything fails.
bool ReplaceWholeFile(const std::string &file, const std::string &data);

}  // namespace kvq
