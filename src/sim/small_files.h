// The few file operations the simulated card needs (its state file and the
// trace), on POSIX and on Windows, where the simulated card is built into the
// DLL as well.
//
// The files are named by whoever sets KVQUSB_SIMULATE, so every open here
// takes a path only when it is a regular file: never through a symbolic
// link, and without blocking, so that a FIFO or a device named by mistake
// neither hangs the client nor is touched. Writes never raise a signal in
// the client (SIGPIPE, SIGXFSZ): a write that cannot be done just fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kvq {

enum class FileAccess {
  kRead,    // an existing file, read only
  kAppend,  // appending; created with mode 0644 (less the umask) if missing
  kLock,    // a lock file: opened for locking, created if missing
};

// What the open found besides the descriptor.
struct FileFacts {
  bool missing = false;     // kRead only: there is no file at the path
  bool ours = true;         // it belongs to the effective user (always on Windows)
  uint32_t mode = 0;        // its permission bits
  uint64_t size = 0;
};

// A descriptor, or -1: then either facts->missing (kRead on a path with no
// file) or *why says what the path is instead of a regular file, or why it
// could not be opened.
int OpenRegularFile(const std::string &file, FileAccess access, FileFacts *facts,
                    std::string *why);
void CloseFile(int fd);

// The whole of `data`, retrying short writes; false on failure. A write that
// would raise SIGPIPE or SIGXFSZ fails instead, and the signal is not left
// pending.
bool WriteAll(int fd, const std::string &data);
// Whether `more` bytes appended to `fd` stay within the process's file-size
// limit (RLIMIT_FSIZE).
bool FitsFileSizeLimit(int fd, size_t more);

// The whole file behind `fd` while it stays under `max_bytes`.
bool ReadAll(int fd, size_t max_bytes, std::string *text);

// Replaces `file` atomically with `data`: written to a temporary beside it,
// flushed, then renamed over it. It gets the permission bits `keep_mode`
// (those of the file it replaces), or 0644 less the umask. The old file stays
// when anything fails.
bool ReplaceWholeFile(const std::string &file, const std::string &data,
                      std::optional<uint32_t> keep_mode);

// An exclusive lock on the lock file `file`, waited for up to `wait_millis`
// (real time: the holder is another process or thread). -1 with *why when
// it cannot be had; UnlockFile releases it.
int LockFile(const std::string &file, uint32_t wait_millis, std::string *why);
void UnlockFile(int fd);

}  // namespace kvq
