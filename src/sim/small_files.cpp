/*
 * Opens, reads, writes, locks and replaces small files, and refuses to open for its callers
 * anything that is not a regular file. Two sets of helpers with mostly the same names, one for
 * Windows and one for POSIX, carry the shared functions at the end. OpenRegularFile examines the
 * path before the open and the descriptor after it, and LockFile builds on it. ReplaceWholeFile
 * writes a temporary file and renames it over the target. Failures come back as -1 or false;
 * opening and locking also give a reason in *why, except that a missing file to be read is told by
 * facts->missing.
 */
#include "sim/small_files.h"

#include "platform/descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <sys/locking.h>
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace kvq {
namespace {

#ifdef _WIN32

// Binary mode keeps the C runtime from translating line ends, so the bytes on disk are the bytes
// passed in. _O_NOINHERIT keeps the descriptor out of child processes.
constexpr int kReadFlags = _O_RDONLY | _O_BINARY | _O_NOINHERIT;
constexpr int kAppendFlags = _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT;
constexpr int kLockFlags = _O_RDWR | _O_CREAT | _O_BINARY | _O_NOINHERIT;
constexpr int kCreateFlags = _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT;
constexpr int kNewFileMode = _S_IREAD | _S_IWRITE;

int FlagsFor(FileAccess access) {
  switch (access) {
    case FileAccess::kRead: return kReadFlags;
    case FileAccess::kAppend: return kAppendFlags;
    case FileAccess::kLock: return kLockFlags;
  }
  return kReadFlags;
}

// What the path is, before it is opened: a directory or a reparse point (a
// symbolic link or a junction) is refused without opening it.
bool ExamineBeforeOpen(const std::string &file, FileAccess access, FileFacts *facts,
                       std::string *why, bool *exists) {
  DWORD attributes = ::GetFileAttributesA(file.c_str());
  *exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (!*exists) {
    DWORD error = ::GetLastError();
    // A missing file stops only a read. The other kinds of access create the file, so for them the
    // examination succeeds and the open goes ahead.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      if (access == FileAccess::kRead) facts->missing = true;
      return access != FileAccess::kRead;
    }
    *why = "cannot be examined (error " + std::to_string(error) + ")";
    return false;
  }
  // Tested before the directory bit, because a junction carries both and would otherwise be
  // reported as a directory.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    *why = "is a symbolic link";
    return false;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    *why = "is not a regular file (a directory)";
    return false;
  }
  return true;
}

// After the open: a device name (NUL, CON, COM1) or a pipe is no disk file.
bool ExamineAfterOpen(int fd, FileFacts *facts, std::string *why) {
  HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    *why = "is not a regular file (a device or a pipe)";
    return false;
  }
  struct _stat64 info {};
  if (::_fstat64(fd, &info) != 0 || (info.st_mode & _S_IFREG) == 0) {
    *why = "is not a regular file";
    return false;
  }
  // No owner is looked up here: each disk file counts as ours.
  facts->ours = true;
  facts->mode = static_cast<uint32_t>(info.st_mode & 0777);
  facts->size = static_cast<uint64_t>(info.st_size);
  return true;
}

int OpenPath(const std::string &file, int flags, int mode) {
  return ::_open(file.c_str(), flags, mode);
}
long WritePart(int fd, const char *data, size_t size) {
  return ::_write(fd, data, static_cast<unsigned>(size));
}
long ReadPart(int fd, char *data, size_t size) {
  return ::_read(fd, data, static_cast<unsigned>(size));
}
bool Flush(int fd) { return ::_commit(fd) == 0; }
int ClosePath(int fd) { return ::_close(fd); }
int ProcessId() { return ::_getpid(); }
bool Rename(const std::string &from, const std::string &to) {
  return ::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}
bool SetMode(int, uint32_t) { return true; }  // Windows has no permission bits to keep
// _locking works from the current file position, so the seek before it makes all processes compete
// for the same byte, the first. The byte need not exist, so an empty lock file will do.
bool TryLock(int fd, bool *busy) {
  ::_lseek(fd, 0, SEEK_SET);
  if (::_locking(fd, _LK_NBLCK, 1) == 0) return true;
  *busy = errno == EACCES || errno == EDEADLOCK;
  return false;
}
// Has to seek to the same byte that TryLock locked, since reading or writing may have moved the
// position.
void Unlock(int fd) {
  ::_lseek(fd, 0, SEEK_SET);
  ::_locking(fd, _LK_UNLCK, 1);
}
std::string ErrorText(int error) { return std::strerror(error); }

#else

// These flags cover a path that changes after it was examined: O_NOFOLLOW makes the open of a
// symbolic link fail, and O_NONBLOCK keeps the open of a FIFO from waiting for its other end.
constexpr int kCommonFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
// O_EXCL makes the open fail if the name exists, so a file opened with these flags is always a new
// one.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
constexpr int kNewFileMode = 0644;

int FlagsFor(FileAccess access) {
  switch (access) {
    case FileAccess::kRead: return O_RDONLY | kCommonFlags;
    case FileAccess::kAppend: return O_WRONLY | O_APPEND | O_CREAT | kCommonFlags;
    // flock needs no write access, so a lock file of another user's does.
    case FileAccess::kLock: return O_RDONLY | O_CREAT | kCommonFlags;
  }
  return O_RDONLY | kCommonFlags;
}

std::string ErrorText(int error) {
  char text[128];
  // The GNU strerror_r returns the message, which may lie outside `text`, so its result is used
  // and not the buffer.
  return ::strerror_r(error, text, sizeof text);
}

const char *KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

std::string NotRegular(mode_t mode) {
  if (S_ISLNK(mode)) return "is a symbolic link";
  return std::string("is not a regular file (") + KindOf(mode) + ")";
}

// What the path is, before it is opened: anything but a regular file is
// refused without opening it, so a device is never touched.
bool ExamineBeforeOpen(const std::string &file, FileAccess access, FileFacts *facts,
                       std::string *why, struct stat *before, bool *exists) {
  *exists = ::lstat(file.c_str(), before) == 0;
  if (!*exists) {
    // Only a read needs the file to exist. When it does not, `before` holds nothing useful, and
    // *exists tells the later check not to compare with it.
    if (errno == ENOENT) {
      if (access == FileAccess::kRead) facts->missing = true;
      return access != FileAccess::kRead;
    }
    *why = "cannot be examined: " + ErrorText(errno);
    return false;
  }
  if (!S_ISREG(before->st_mode)) {
    *why = NotRegular(before->st_mode);
    return false;
  }
  return true;
}

bool ExamineAfterOpen(int fd, const struct stat *before, bool existed, FileFacts *facts,
                      std::string *why, bool *replaced) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    *why = "cannot be examined: " + ErrorText(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    *why = NotRegular(info.st_mode);
    return false;
  }
  // Device and inode together identify a file whatever its name. A file that did not exist before
  // the open has nothing to be compared with, so a newly created one passes.
  if (existed && (info.st_dev != before->st_dev || info.st_ino != before->st_ino)) {
    // Another regular file took the name between the look and the open:
    // another process's atomic replacement of it. The caller looks again.
    *replaced = true;
    *why = "keeps being replaced while it is opened";
    return false;
  }
  facts->ours = info.st_uid == ::geteuid();
  // The mask keeps the set-id and sticky bits as well as the nine permission bits.
  facts->mode = static_cast<uint32_t>(info.st_mode & 07777);
  facts->size = static_cast<uint64_t>(info.st_size);
  return true;
}

int OpenPath(const std::string &file, int flags, int mode) {
  return MoveAboveStandardStreams(::open(file.c_str(), flags, static_cast<mode_t>(mode)));
}
long WritePart(int fd, const char *data, size_t size) { return ::write(fd, data, size); }
long ReadPart(int fd, char *data, size_t size) { return ::read(fd, data, size); }
bool Flush(int fd) { return ::fsync(fd) == 0; }
int ClosePath(int fd) { return ::close(fd); }
int ProcessId() { return static_cast<int>(::getpid()); }
bool Rename(const std::string &from, const std::string &to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}
bool SetMode(int fd, uint32_t mode) { return ::fchmod(fd, static_cast<mode_t>(mode)) == 0; }
// flock belongs to the open file, not to the process, so a second open of the same file in this
// process is refused as well. An interrupted call counts as busy, which makes LockFile try again.
bool TryLock(int fd, bool *busy) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  *busy = errno == EWOULDBLOCK || errno == EINTR;
  return false;
}
void Unlock(int fd) { ::flock(fd, LOCK_UN); }

// Blocks SIGPIPE and SIGXFSZ on the calling thread while it writes, and
// takes back a signal that the write raised, so the client never sees it.
class QuietSignals {
 public:
  // The signals are blocked before the pending set is read, so one that arrives in between stays
  // pending and is counted as the client's. The mask belongs to the thread, so the object must be
  // destroyed on the thread that made it.
  QuietSignals() {
    sigemptyset(&quiet_);
    sigaddset(&quiet_, SIGPIPE);
    sigaddset(&quiet_, SIGXFSZ);
    ::pthread_sigmask(SIG_BLOCK, &quiet_, &old_);
    sigemptyset(&pending_before_);
    ::sigpending(&pending_before_);
  }
  // The signal is taken back before the old mask returns; the other way round it would be
  // delivered at that moment.
  ~QuietSignals() {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    for (int signal : {SIGPIPE, SIGXFSZ}) {
      // One that was pending before is the client's own: it stays.
      if (!sigismember(&pending, signal) || sigismember(&pending_before_, signal)) continue;
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, signal);
      // A zero timeout makes sigtimedwait return at once if the signal is no longer there.
      const struct timespec now = {0, 0};
      ::sigtimedwait(&one, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  QuietSignals(const QuietSignals &) = delete;
  QuietSignals &operator=(const QuietSignals &) = delete;

 private:
  sigset_t quiet_, old_, pending_before_;
};

#endif

std::string OpenFailure(int error) {
#ifndef _WIN32
  // ELOOP is how O_NOFOLLOW reports a link in the last part of the path; ENXIO is what a
  // non-blocking open for writing gives on a FIFO without a reader.
  if (error == ELOOP) return "is a symbolic link";
  if (error == ENXIO) return "is not a regular file (a FIFO or a device)";
#endif
  return "cannot be opened: " + ErrorText(error);
}

}  // namespace

int OpenRegularFile(const std::string &file, FileAccess access, FileFacts *facts,
                    std::string *why) {
  // A file replaced by rename between the look and the open is looked at
  // again: the state file is replaced so by every change another process
  // makes, and a reader must then take the new file, not fail. Only a name
  // that is replaced on every one of these attempts is given up.
  constexpr int kAttempts = 64;
  for (int attempt = 1;; ++attempt) {
    *facts = FileFacts{};
    bool exists = false;
#ifdef _WIN32
    if (!ExamineBeforeOpen(file, access, facts, why, &exists)) return -1;
#else
    struct stat before {};
    if (!ExamineBeforeOpen(file, access, facts, why, &before, &exists)) return -1;
#endif
    int fd = OpenPath(file, FlagsFor(access), kNewFileMode);
    if (fd < 0) {
      // Saved at once, since later calls may change errno.
      int error = errno;
      // The file was there at the look and gone at the open. A reader is told the same as if it
      // had never been there.
      if (error == ENOENT && access == FileAccess::kRead) {
        facts->missing = true;
      } else {
        *why = OpenFailure(error);
      }
      return -1;
    }
    bool replaced = false;
#ifdef _WIN32
    bool regular = ExamineAfterOpen(fd, facts, why);
#else
    bool regular = ExamineAfterOpen(fd, &before, exists, facts, why, &replaced);
#endif
    if (regular) return fd;
    ClosePath(fd);
    // Only a replaced file earns another round. After the 64th the reason left in *why is that the
    // file keeps being replaced. On Windows `replaced` stays false, so the first refusal is final.
    if (!replaced || attempt == kAttempts) return -1;
  }
}

void CloseFile(int fd) {
  if (fd >= 0) ClosePath(fd);
}

// A write may take only part of the data: if 4096 of 10000 bytes go out, the next call starts at
// byte 4096 with 5904 left. A write of nothing counts as a failure, or the loop could spin for
// ever. Empty data succeeds without a write.
bool WriteAll(int fd, const std::string &data) {
#ifndef _WIN32
  QuietSignals quiet;
#endif
  size_t done = 0;
  while (done < data.size()) {
    long n = WritePart(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Counts the bytes as added to the file's present size: with a limit of 1000 and a file of 900,
// 100 more fit and 101 do not. A limit that cannot be read counts as none.
bool FitsFileSizeLimit(int fd, size_t more) {
#ifdef _WIN32
  (void)fd;
  (void)more;
  return true;
#else
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  return static_cast<uint64_t>(info.st_size) + more <= static_cast<uint64_t>(limit.rlim_cur);
#endif
}

// Reads from the current position to the end. The size is checked before the chunk is appended, so
// *text never exceeds max_bytes: with a limit of 4096, a file of 4096 bytes succeeds, while one of
// 4097 fails. On failure *text keeps what was read so far.
bool ReadAll(int fd, size_t max_bytes, std::string *text) {
  text->clear();
  char chunk[4096];
  while (true) {
    long n = ReadPart(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text->size() + static_cast<size_t>(n) > max_bytes) return false;
    if (n == 0) return true;
    text->append(chunk, static_cast<size_t>(n));
  }
}

// Readers of `file` see either the old content or the new, never a part. The temporary file lies
// in the same directory because a rename cannot cross file systems, and the process id keeps the
// files of two processes apart.
bool ReplaceWholeFile(const std::string &file, const std::string &data,
                      std::optional<uint32_t> keep_mode) {
  std::string temp = file + ".tmp." + std::to_string(ProcessId());
  std::remove(temp.c_str());  // a leftover of a process that had our id (a link is removed, not followed)
  int fd = OpenPath(temp, kCreateFlags, kNewFileMode);
  if (fd < 0) return false;
  // The order matters: the limit is checked before a byte is written, and the flush comes last, so
  // the data and mode are handed to the disk before the rename gives them the real name.
  bool ok = FitsFileSizeLimit(fd, data.size()) && WriteAll(fd, data) &&
            (!keep_mode || SetMode(fd, *keep_mode)) &&
            Flush(fd);
  // The close stands first so that it runs even after a failure; an error it reports also stops
  // the rename.
  ok = ClosePath(fd) == 0 && ok;
  if (ok) ok = Rename(temp, file);
  if (!ok) std::remove(temp.c_str());
  return ok;
}

// Returns the descriptor that holds the lock, for UnlockFile to release. It polls, as a blocking
// lock could not be given a time limit. The deadline is checked after a try, so a wait of 0 still
// makes one attempt.
int LockFile(const std::string &file, uint32_t wait_millis, std::string *why) {
  FileFacts facts;
  int fd = OpenRegularFile(file, FileAccess::kLock, &facts, why);
  if (fd < 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_millis);
  while (true) {
    bool busy = false;
    if (TryLock(fd, &busy)) return fd;
    // Not busy means that locking itself failed, so waiting would not help.
    if (!busy) {
      *why = "cannot be locked: " + ErrorText(errno);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      *why = "stays locked by another process";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ClosePath(fd);
  return -1;
}

// Accepts the -1 of a failed LockFile. The lock file itself stays on disk for the next user.
void UnlockFile(int fd) {
  if (fd < 0) return;
  Unlock(fd);
  ClosePath(fd);
}

}  // namespace kvq
