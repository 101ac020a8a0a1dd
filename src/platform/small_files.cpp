/*
 * Puts the descriptor calls of POSIX and of the Windows C runtime behind helpers of the same
 * names, so that the loops for short and interrupted transfers are written once. For appending,
 * the caller holds the descriptor from OpenForAppend through WriteAll to CloseFile; reading and
 * replacing open and close their own. Failures come back as -1 or false.
 */
#include "platform/small_files.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kvq {
namespace {

#ifdef _WIN32
// Binary mode keeps the C runtime from translating line ends, so the bytes on disk are the bytes
// passed in.
constexpr int kAppendFlags = _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT;
constexpr int kReadFlags = _O_RDONLY | _O_BINARY | _O_NOINHERIT;
constexpr int kCreateFlags = _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT;
constexpr int kMode = _S_IREAD | _S_IWRITE;
int Open(const std::string &file, int flags, int mode = 0) { return ::_open(file.c_str(), flags, mode); }
long Write(int fd, const char *data, size_t size) {
  return ::_write(fd, data, static_cast<unsigned>(size));
}
long Read(int fd, char *data, size_t size) { return ::_read(fd, data, static_cast<unsigned>(size)); }
bool Flush(int fd) { return ::_commit(fd) == 0; }
int Close(int fd) { return ::_close(fd); }
int ProcessId() { return ::_getpid(); }
// The replace flag is needed because a plain move fails when the target exists.
bool Rename(const std::string &from, const std::string &to) {
  return ::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}
#else
constexpr int kAppendFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
constexpr int kMode = 0644;
int Open(const std::string &file, int flags, int mode = 0) {
  return ::open(file.c_str(), flags, static_cast<mode_t>(mode));
}
long Write(int fd, const char *data, size_t size) { return ::write(fd, data, size); }
long Read(int fd, char *data, size_t size) { return ::read(fd, data, size); }
bool Flush(int fd) { return ::fsync(fd) == 0; }
int Close(int fd) { return ::close(fd); }
int ProcessId() { return static_cast<int>(::getpid()); }
bool Rename(const std::string &from, const std::string &to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}
#endif

}  // namespace

int OpenForAppend(const std::string &file) { return Open(file, kAppendFlags, kMode); }

bool WriteAll(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    long n = Write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since a write that makes no progress would loop forever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void CloseFile(int fd) {
  if (fd >= 0) Close(fd);
}

bool ReadSmallFile(const std::string &file, size_t max_bytes, std::string *text) {
  int fd = Open(file, kReadFlags);
  if (fd < 0) return false;
  char chunk[4096];
  bool ok = true;
  while (true) {
    long n = Read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // The limit includes what *text already held. With an empty string and a limit of 5000, chunks
    // of 4096 and 904 bytes pass, while 4096 and 905 fail, leaving the first 4096 in *text.
    if (n < 0 || text->size() + static_cast<size_t>(n) > max_bytes) {
      ok = false;
      break;
    }
    if (n == 0) break;
    text->append(chunk, static_cast<size_t>(n));
  }
  Close(fd);
  return ok;
}

bool ReplaceWholeFile(const std::string &file, const std::string &data) {
  std::string temp = file + ".tmp." + std::to_string(ProcessId());
  std::remove(temp.c_str());  // a leftover of a process that had our id
  int fd = Open(temp, kCreateFlags, kMode);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data) && Flush(fd);
  // Close stands first so that it runs even after a failed write; its own failure also prevents
  // the rename.
  ok = Close(fd) == 0 && ok;
  if (ok) ok = Rename(temp, file);
  if (!ok) std::remove(temp.c_str());
  return ok;
}

}  // namespace kvq
