// Runs kvq_client (or any program) as a child process with its standard
// output captured, and gives the tests a private scratch directory that
// also serves as the library's marker directory.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace kvq::testing {

// A scratch directory, removed at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvq-system-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// One child process. Its output is read when it is waited for; the scripts
// the tests run print far less than a pipe holds, so it never blocks.
class ClientProcess {
 public:
  explicit ClientProcess(const std::vector<std::string> &argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char *> args;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~ClientProcess() {
    if (pid_ > 0) Wait();
    if (out_ >= 0) close(out_);
  }
  ClientProcess(const ClientProcess &) = delete;
  ClientProcess &operator=(const ClientProcess &) = delete;

  // Waits for the end; the exit status (-1 when it did not exit normally).
  int Wait() {
    if (pid_ <= 0) return status_;
    char buffer[4096];
    ssize_t got;
    while ((got = read(out_, buffer, sizeof buffer)) > 0) output_.append(buffer, size_t(got));
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

  // The lines printed, after Wait.
  std::vector<std::string> Lines() {
    Wait();
    std::vector<std::string> lines;
    std::istringstream in(output_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
  std::string output_;
};

// Waits, for real, until `path` exists; false after `timeout_ms`.
inline bool WaitForFile(const std::string &path, int timeout_ms = 20000) {
  struct stat info {};
  for (int waited = 0; waited < timeout_ms; waited += 5) {
    if (stat(path.c_str(), &info) == 0) return true;
    timespec pause{0, 5'000'000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

inline void Touch(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

// Runs the library's clients in this test with their marker in `dir` and
// without the simulated card, unless a test asks for one.
inline void UsePrivateMarker(const std::string &dir) {
  setenv("KVQUSB_MARKER_DIR", dir.c_str(), 1);
  unsetenv("KVQUSB_SIMULATE");
}

// Whether some holder has the marker file in `dir` locked: a probe that
// takes and drops an exclusive lock of its own.
inline bool MarkerHeld(const std::string &dir) {
  int fd = open((dir + "/dllmemfileKVQUSB").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 1;
  bool held = fcntl(fd, F_OFD_SETLK, &lock) != 0;
  close(fd);
  return held;
}

}  // namespace kvq::testing
