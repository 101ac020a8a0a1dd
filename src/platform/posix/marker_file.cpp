#include "platform/posix/marker_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
int OpenExistingRegular(const std::string &path, int flags = kOpenFlags) {
  const int held = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (held < 0) return -1;
  struct stat info{};
  int fd = -1;
  if (fstat(held, &info) == 0 && S_ISREG(info.st_mode)) {
    char through[32];
    std::snprintf(through, sizeof through, "/proc/self/fd/%d", held);
    fd = open(through, flags & ~O_NOFOLLOW);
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

constexpr char kRecordStart[] = "kvqusb-marker pid=";
constexpr char kRecordProgram[] = " program=";
// More than any record this library writes: what a reader takes at most.
constexpr size_t kRecordLimit = 128;

// A program name as recorded: printable ASCII, no spaces, bounded.
std::string CleanProgramName(const std::string &name) {
  std::string clean;
  for (char c : name) {
    if (clean.size() >= kMaxProgramName) break;
    clean += (c > ' ' && c < 0x7f) ? c : '?';
  }
  return clean;
}

// Records this process as the holder. Called only while this process holds
// the byte exclusively, so no reader that was told "held" sees it half
// written. A failure costs only the name: the guard works without it.
void RecordThisProcess(int fd) {
  std::string line = MarkerRecord(static_cast<uint32_t>(getpid()), program_invocation_short_name);
  if (ftruncate(fd, 0) != 0) return;
  (void)!pwrite(fd, line.data(), line.size(), 0);
}

// "kvqusb-marker pid=<digits> program=<name>\n" and nothing else.
bool ParseRecord(const std::string &text, uint32_t *pid, std::string *program) {
  if (text.compare(0, sizeof kRecordStart - 1, kRecordStart) != 0) return false;
  size_t at = sizeof kRecordStart - 1;
  uint64_t value = 0;
  size_t digits = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 10) {
    value = value * 10 + static_cast<uint64_t>(text[at] - '0');
    ++at;
    ++digits;
  }
  if (digits == 0 || value == 0 || value > 0x7fffffff) return false;
  if (text.compare(at, sizeof kRecordProgram - 1, kRecordProgram) != 0) return false;
  at += sizeof kRecordProgram - 1;
  size_t end = text.find('\n', at);
  if (end == std::string::npos || end != text.size() - 1) return false;
  std::string name = text.substr(at, end - at);
  if (name.size() > kMaxProgramName || CleanProgramName(name) != name) return false;
  *pid = static_cast<uint32_t>(value);
  *program = name;
  return true;
}

// Whether process `pid` has a descriptor open on the file `marker` is.
bool ProcessHoldsFile(const std::string &proc_root, uint32_t pid, const struct stat &marker) {
  std::string dir = proc_root + "/" + std::to_string(pid) + "/fd";
  DIR *fds = opendir(dir.c_str());
  if (fds == nullptr) return false;  // gone, or another user's
  bool holds = false;
  while (dirent *entry = readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    struct stat target{};
    if (stat((dir + "/" + entry->d_name).c_str(), &target) != 0) continue;
    if (target.st_dev == marker.st_dev && target.st_ino == marker.st_ino) {
      holds = true;
      break;
    }
  }
  closedir(fds);
  return holds;
}

// Takes the holder's shared lock and tells whether another holder was there.
bool TakeHoldersLock(int fd, bool *existed) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (SetLock(fd, F_WRLCK)) {
      // Nobody else holds it: record who does now, then step down so that
      // the next tester sees it.
      *existed = false;
      RecordThisProcess(fd);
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

std::string MarkerRecord(uint32_t pid, const std::string &program) {
  return kRecordStart + std::to_string(pid) + kRecordProgram + CleanProgramName(program) + "\n";
}

bool ReadMarkerHolder(const std::string &dir, const char *name, uint32_t *pid,
                      std::string *program, const std::string &proc_root) {
  if (dir.empty() || !IsPlainName(name)) return false;
  // Read only, and only a regular file, opened as the holders open it;
  // never on a standard stream's number.
  int fd = MoveAboveStandardStreams(OpenExistingRegular(
      dir + "/" + name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd < 0) return false;
  struct stat marker{};
  char buffer[kRecordLimit];
  ssize_t got = -1;
  if (fstat(fd, &marker) == 0 && S_ISREG(marker.st_mode)) got = pread(fd, buffer, sizeof buffer, 0);
  close(fd);
  if (got <= 0) return false;
  uint32_t recorded = 0;
  std::string recorded_name;
  if (!ParseRecord(std::string(buffer, static_cast<size_t>(got)), &recorded, &recorded_name)) {
    return false;
  }
  if (!ProcessHoldsFile(proc_root, recorded, marker)) return false;
  *pid = recorded;
  *program = recorded_name;
  return true;
}

}  // namespace kvq
