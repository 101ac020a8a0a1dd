#include "platform/posix/marker_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/descriptors.h"

namespace kvq {
namespace {

// Another holder may hold the byte exclusively for the moment between its
// two lock calls; a new holder waits that out, but not for ever.
constexpr int kLockAttempts = 100;
constexpr long kLockRetryNanos = 1'000'000;

constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
constexpr mode_t kEveryUser = 0666;

// A plain file name: no directory part, nothing that names a directory.
bool IsPlainName(const char *name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strchr(name, '/') == nullptr;
}

// Opens for writing the regular file that is at `path`, and nothing else:
// the path is first held without opening what is there (O_PATH opens no
// device, FIFO or directory, and with O_NOFOLLOW holds a symlink itself),
// and only a regular file is then opened, through that hold, so nothing
// swapped in meanwhile is reached. -1 for anything else, or when the hold
// cannot be reopened (no /proc): the marker is then not had at all.
int OpenExistingRegular(const std::string &path) {
  const int held = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (held < 0) return -1;
  struct stat info{};
  int fd = -1;
  if (fstat(held, &info) == 0 && S_ISREG(info.st_mode)) {
    char through[32];
    std::snprintf(through, sizeof through, "/proc/self/fd/%d", held);
    fd = open(through, kOpenFlags & ~O_NOFOLLOW);
  } else {
    errno = EPERM;  // not ENOENT: nothing is created in its place
  }
  const int error = errno;
  close(held);
  errno = error;
  return fd;
}

// Opens the existing file, else creates it for every user. Opening first
// without O_CREAT keeps a file made by another user usable where the kernel
// refuses O_CREAT on other users' files in sticky directories. A new file is
// made with O_EXCL, which never opens anything that is there.
int OpenOrCreate(const std::string &path) {
  for (int round = 0; round < 2; ++round) {
    int fd = OpenExistingRegular(path);
    if (fd >= 0 || errno != ENOENT) return MoveAboveStandardStreams(fd);
    fd = open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, kEveryUser);
    if (fd >= 0) {
      // The umask may have taken permissions away; every user must be able
      // to lock it. Should this fail, only other users lose the guard.
      (void)fchmod(fd, kEveryUser);
      return MoveAboveStandardStreams(fd);
    }
    if (errno != EEXIST) return -1;
    // Someone created it between the two opens: open theirs.
  }
  return -1;
}

// Sets the lock of this open file description on byte 0; errno on failure.
bool SetLock(int fd, short type) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool IsConflict(int error) { return error == EAGAIN || error == EACCES; }

// Takes the holder's shared lock and tells whether another holder was there.
bool TakeHoldersLock(int fd, bool *existed) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (SetLock(fd, F_WRLCK)) {
      // Nobody else holds it: step down so that the next tester sees it.
      *existed = false;
      return SetLock(fd, F_RDLCK);
    }
    if (!IsConflict(errno)) return false;
    if (SetLock(fd, F_RDLCK)) {
      *existed = true;
      return true;
    }
    if (!IsConflict(errno)) return false;
    timespec pause{0, kLockRetryNanos};
    nanosleep(&pause, nullptr);
  }
  return false;
}

}  // namespace

int OpenMarkerFile(const std::string &dir, const char *name, bool *existed) {
  *existed = false;
  if (dir.empty() || !IsPlainName(name)) return -1;
  int fd = OpenOrCreate(dir + "/" + name);
  if (fd < 0) return -1;
  struct stat info{};
  bool held = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && TakeHoldersLock(fd, existed);
  if (!held) {
    close(fd);
    *existed = false;
    return -1;
  }
  return fd;
}

}  // namespace kvq
