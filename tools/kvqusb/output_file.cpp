#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kvqtool {
namespace {

std::string Directory(const std::string &path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string &path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string SystemError(const std::string &what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// The mode a file created with open(..., 0666) would get.
mode_t DefaultMode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

std::unique_ptr<OutputFile> OutputFile::Create(const std::string &path, bool force,
                                               std::string *error) {
  if (path.empty() || path.back() == '/') {
    *error = fmt::format("'{}' is no file name", path);
    return nullptr;
  }
  struct stat existing {};
  if (stat(path.c_str(), &existing) == 0) {
    if (S_ISCHR(existing.st_mode) || S_ISFIFO(existing.st_mode)) {
      int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) {
        *error = SystemError("cannot open " + path);
        return nullptr;
      }
      return std::unique_ptr<OutputFile>(new OutputFile(path, "", fd, force));
    }
    if (!S_ISREG(existing.st_mode)) {
      *error = fmt::format("{} exists and is not a regular file", path);
      return nullptr;
    }
    if (!force) {
      *error = fmt::format("{} exists; use --force to replace it", path);
      return nullptr;
    }
  } else if (errno != ENOENT) {
    *error = SystemError("cannot use " + path);
    return nullptr;
  }
  std::string temp = Directory(path) + "/." + BaseName(path) + ".kvqusb-XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = SystemError("cannot create a file in " + Directory(path));
    return nullptr;
  }
  fchmod(fd, DefaultMode());  // mkostemp makes it private to the owner
  return std::unique_ptr<OutputFile>(new OutputFile(path, name.data(), fd, force));
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) close(fd_);
  if (!committed_ && !temp_path_.empty()) unlink(temp_path_.c_str());
}

bool OutputFile::Commit(std::string *error) {
  if (temp_path_.empty()) {
    committed_ = true;
    return true;
  }
  // On disk before it takes the name, so that a crash cannot leave the name
  // on an empty file.
  if (fsync(fd_) != 0) {
    *error = SystemError("cannot write " + path_);
    return false;
  }
  if (!MoveIntoPlace(error)) return false;
  committed_ = true;
  return true;
}

bool OutputFile::MoveIntoPlace(std::string *error) {
  if (force_) {
    if (rename(temp_path_.c_str(), path_.c_str()) == 0) return true;
  } else {
    if (renameat2(AT_FDCWD, temp_path_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) == 0) {
      return true;
    }
    // A file system without the exchange flags: a hard link also refuses to
    // replace an existing name.
    if (errno == EINVAL && link(temp_path_.c_str(), path_.c_str()) == 0) {
      unlink(temp_path_.c_str());
      return true;
    }
  }
  *error = fmt::format("cannot name the recording {}: {}; it is kept as {}", path_,
                       std::strerror(errno), temp_path_);
  committed_ = true;  // keep the data rather than remove it
  return false;
}

}  // namespace kvqtool
