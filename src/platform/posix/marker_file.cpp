#include "platform/posix/marker_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvq {
namespace {

// Another holder may hold the byte exclusively for the moment between its
// two lock calls; a new holder waits that out, but not for ever.
constexpr int kLockAttempts = 100;
constexpr long kLockRetryNanos = 1'000'000;

constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
constexpr mode_t kEveryUser = 0666;

// A plain file name: no directory part, nothing that names a directory.
bool IsPlainName(const char *name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strchr(name, '/') == nullptr;
}

// Opens the existing file, else creates it for every user. Opening first
// without O_CREAT keeps a file made by another user usable where the kernel
// refuses O_CREAT on other users' files in sticky directories.
int OpenOrCreate(const std::string &path) {
  for (int round = 0; round < 2; ++round) {
    int fd = open(path.c_str(), kOpenFlags);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, kEveryUser);
    if (fd >= 0) {
      // The umask may have taken permissions away; every user must be able
      // to lock it. Should this fail, only other users lose the guard.
      (void)fchmod(fd, kEveryUser);
      return fd;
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
