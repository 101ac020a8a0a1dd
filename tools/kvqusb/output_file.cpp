#include "output_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/descriptors.h"
#include "stop_signal.h"

namespace kvqtool {
namespace {

constexpr int kMaxSymlinks = 40;   // as the kernel follows them
constexpr int kMaxTemporaries = 100;

std::string Directory(const std::string &path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string SystemError(const std::string &what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

bool EndsWith(const std::string &text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::optional<std::string> OutputFile::FollowLinks(const std::string &start) {
  std::string path = start;
  for (int i = 0; i < kMaxSymlinks; ++i) {
    struct stat link {};
    if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
    std::string target(static_cast<size_t>(link.st_size > 0 ? link.st_size : 255) + 1, '\0');
    ssize_t length = readlink(path.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<size_t>(length) >= target.size()) return std::nullopt;
    target.resize(static_cast<size_t>(length));
    path = target.starts_with('/') ? target : Directory(path) + "/" + target;
  }
  errno = ELOOP;
  return std::nullopt;
}

namespace {

// The names the same path as standard output gets ("/dev/stdout" and the
// like): written to the descriptor the tool was given, never reopened.
bool NamesStandardOutput(const std::string &path) {
  return path == "-" || path == "/dev/stdout" || path == "/dev/fd/1" || path == "/proc/self/fd/1";
}

bool SameFile(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether a recording's temporary file is in use: its writer holds a lock
// on it for as long as it runs.
bool HeldByARecording(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

// FILE.part, or when a dead run left that behind, FILE.2.part and so on.
// The file is created (never an existing one) and locked.
int CreateTemporary(const std::string &final_path, mode_t mode, std::string *temp_path,
                    std::string *error, std::string *warning) {
  for (int n = 1; n <= kMaxTemporaries; ++n) {
    std::string name = n == 1 ? final_path + ".part" : fmt::format("{}.{}.part", final_path, n);
    int fd = kvq::MoveAboveStandardStreams(
        open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd >= 0) {
      flock(fd, LOCK_EX | LOCK_NB);
      *temp_path = name;
      return fd;
    }
    if (errno != EEXIST) {
      *error = SystemError("cannot create " + name);
      return -1;
    }
    if (HeldByARecording(name)) {
      *error = fmt::format("another recording is writing {} (its {} is in use)", final_path, name);
      return -1;
    }
    if (warning->empty()) {
      *warning = fmt::format(
          "{} is left from a recording that did not finish; it is kept (delete it if it is not "
          "needed)",
          name);
    }
  }
  *error = fmt::format("cannot create a temporary file for {}: too many left over", final_path);
  return -1;
}

bool Seekable(int fd) { return lseek(fd, 0, SEEK_CUR) >= 0; }

// Opens a FIFO or character device found at `path` (as `found`) for
// writing without ever blocking in open: a FIFO nobody reads yet is tried
// again until a reader comes, `reader_wait` passes or a stop signal
// arrives. The descriptor must be the very file that was looked at (no
// symlink swapped in between, nothing created); writes to it block again,
// as a stream's writes should.
int OpenDirect(const std::string &path, const struct stat &found,
               std::chrono::milliseconds reader_wait, std::string *error) {
  const auto give_up = std::chrono::steady_clock::now() + reader_wait;
  int fd = -1;
  for (;;) {
    fd = kvq::MoveAboveStandardStreams(
        open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd >= 0 || errno != ENXIO || !S_ISFIFO(found.st_mode)) break;
    if (StopRequested()) {
      *error = fmt::format("stopped while waiting for a program to read the FIFO {}", path);
      return -1;
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      *error = fmt::format("no program opened the FIFO {} for reading within {} s", path,
                           std::chrono::duration<double>(reader_wait).count());
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (fd < 0) {
    *error = SystemError("cannot open " + path);
    return -1;
  }
  struct stat opened {};
  if (fstat(fd, &opened) != 0 || !SameFile(opened, found) ||
      (opened.st_mode & S_IFMT) != (found.st_mode & S_IFMT)) {
    close(fd);
    *error = fmt::format("{} changed while it was opened; nothing was written to it", path);
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    *error = SystemError("cannot use " + path);
    close(fd);
    return -1;
  }
  return fd;
}

// Gives a temporary file a name without replacing anything.
bool RenameNoReplace(const std::string &from, const std::string &to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // A file system without the exchange flags: a hard link also refuses to
  // replace an existing name.
  if (errno == EINVAL && link(from.c_str(), to.c_str()) == 0) {
    unlink(from.c_str());
    return true;
  }
  return false;
}

}  // namespace

OutputFile::OutputFile(std::string path, std::string final_path, std::string temp_path, int fd,
                       bool force, bool is_stdout)
    : path_(std::move(path)),
      final_path_(std::move(final_path)),
      temp_path_(std::move(temp_path)),
      fd_(fd),
      force_(force),
      is_stdout_(is_stdout),
      seekable_(Seekable(fd)) {}

std::unique_ptr<OutputFile> OutputFile::Create(const std::string &path, bool force,
                                               std::string *error, std::string *warning,
                                               std::chrono::milliseconds reader_wait) {
  auto direct = [&path](int fd, bool is_stdout) {
    return std::unique_ptr<OutputFile>(new OutputFile(path, path, "", fd, false, is_stdout));
  };
  if (path.empty() || path.back() == '/') {
    *error = fmt::format("'{}' is no file name", path);
    return nullptr;
  }
  if (path == "-") return direct(STDOUT_FILENO, true);

  struct stat existing {};
  const bool exists = stat(path.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) {
    *error = SystemError("cannot use " + path);
    return nullptr;
  }
  if (exists && !S_ISREG(existing.st_mode)) {
    if (S_ISCHR(existing.st_mode) || S_ISFIFO(existing.st_mode)) {
      if (NamesStandardOutput(path)) return direct(STDOUT_FILENO, true);
      int fd = OpenDirect(path, existing, reader_wait, error);
      if (fd < 0) return nullptr;
      return direct(fd, false);
    }
    if (S_ISBLK(existing.st_mode)) {
      *error = fmt::format("{} is a block device; a recording never writes over a device", path);
    } else if (S_ISDIR(existing.st_mode)) {
      *error = fmt::format("{} is a directory, not a regular file", path);
    } else {
      *error = fmt::format("{} exists and is not a regular file", path);
    }
    return nullptr;
  }
  if (exists && NamesStandardOutput(path)) {
    // Standard output redirected to a file: the shell has opened it.
    struct stat out {};
    if (fstat(STDOUT_FILENO, &out) == 0 && SameFile(out, existing)) {
      return direct(STDOUT_FILENO, true);
    }
  }

  auto final_path = FollowLinks(path);
  if (!final_path) {
    *error = SystemError("cannot follow the symlink " + path);
    return nullptr;
  }
  mode_t mode = 0666;  // less the umask, as open applies it
  if (exists) {
    struct stat target {};
    if (lstat(final_path->c_str(), &target) != 0 || !SameFile(target, existing)) {
      *error = fmt::format("cannot tell which file {} is", path);
      return nullptr;
    }
    if (!force) {
      *error = fmt::format("{} exists; use --force to replace it", path);
      return nullptr;
    }
    mode = existing.st_mode & 07777;  // the replacement keeps the file's permissions
  }
  std::string temp_path;
  int fd = CreateTemporary(*final_path, mode, &temp_path, error, warning);
  if (fd < 0) return nullptr;
  if (exists) fchmod(fd, mode);
  return std::unique_ptr<OutputFile>(
      new OutputFile(path, *final_path, temp_path, fd, force, false));
}

bool OutputFile::IsPipe(const std::string &path) {
  struct stat info {};
  if (path == "-") return fstat(STDOUT_FILENO, &info) == 0 && S_ISFIFO(info.st_mode);
  return stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0 && !is_stdout_) close(fd_);
  if (!done_ && !temp_path_.empty()) unlink(temp_path_.c_str());
}

std::string OutputFile::partial_path() const {
  for (std::string_view extension : {".sigmf-data", ".sigmf-meta"}) {
    if (EndsWith(final_path_, extension)) {
      return final_path_.substr(0, final_path_.size() - extension.size()) + ".partial" +
             std::string(extension);
    }
  }
  return final_path_ + ".partial";
}

bool OutputFile::Commit(std::string *error) {
  if (temp_path_.empty()) {
    done_ = true;
    return true;
  }
  // On disk before it takes the name, so that a crash cannot leave the name
  // on an empty file.
  if (fsync(fd_) != 0) {
    *error = SystemError("cannot write " + path_);
    return false;
  }
  if (force_ ? rename(temp_path_.c_str(), final_path_.c_str()) == 0
             : RenameNoReplace(temp_path_, final_path_)) {
    done_ = true;
    return true;
  }
  *error = fmt::format("cannot name the recording {}: {}; it is kept as {}", path_,
                       std::strerror(errno), temp_path_);
  done_ = true;  // keep the data rather than remove it
  return false;
}

bool OutputFile::KeepPartial(std::string *kept_as, std::string *error) {
  done_ = true;
  if (temp_path_.empty()) {
    *kept_as = path_;
    return true;
  }
  if (fsync(fd_) != 0) {
    *error = SystemError("cannot write " + temp_path_);
    *kept_as = temp_path_;
    return false;
  }
  const std::string partial = partial_path();
  *kept_as = RenameNoReplace(temp_path_, partial) ? partial : temp_path_;
  return true;
}

}  // namespace kvqtool
