// A program may start with standard input, output or error closed; the
// library's own files (the marker it takes at load, the simulated card's
// trace and state file) must then never take descriptor 0, 1 or 2, or what
// the program writes to that stream would land in them. Each case runs in a
// child process with one stream closed before the library is loaded.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "client_process.h"
#include "kvqusb.h"

namespace kvq::testing {
namespace {

// What the child found, as its exit status.
enum ChildVerdict : int {
  kAllRight = 0,
  kNoLibrary = 10,
  kNoCard = 11,
  kTookTheClosedNumber = 12,
  kNotCloseOnExec = 13,
  kNoSerial = 15,
};

// Every descriptor above 2 of this process is close-on-exec (those the test
// itself had were made so before the library loaded).
bool AllCloseOnExec() {
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return true;
  const int own = dirfd(dir);
  bool all = true;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == own) continue;
    const int flags = fcntl(fd, F_GETFD);
    all = all && flags >= 0 && (flags & FD_CLOEXEC) != 0;
  }
  closedir(dir);
  return all;
}

bool Closed(int fd) { return fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

using InitCardFn = ResultCode(KVQUSB_CALL *)(CardRecord *);
using SetSerialFn = ResultCode(KVQUSB_CALL *)(CardRecord *);

// In the child: with `closed` shut, load the library, locate the simulated
// card (which opens its trace) and change its serial number (which rewrites
// its state file under its lock), and look at the descriptors after each.
[[noreturn]] void RunChild(int closed) {
  for (int fd = 3; fd < 1024; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  close(closed);
  void *library = dlopen(KVQUSB_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) _exit(kNoLibrary);
  if (!Closed(closed)) _exit(kTookTheClosedNumber);  // the marker took it
  auto init = reinterpret_cast<InitCardFn>(dlsym(library, "KVQUSB_InitCard"));
  auto set_serial = reinterpret_cast<SetSerialFn>(dlsym(library, "KVQUSB_SetSerialNo"));
  CardRecord card{};
  if (init == nullptr || init(&card) != ResOk) _exit(kNoCard);
  if (!Closed(closed)) _exit(kTookTheClosedNumber);  // the trace took it
  card.SerialNumber = 4242;
  if (set_serial == nullptr || set_serial(&card) != ResOk) _exit(kNoSerial);
  if (!Closed(closed)) _exit(kTookTheClosedNumber);  // the state file took it
  if (!AllCloseOnExec()) _exit(kNotCloseOnExec);
  _exit(kAllRight);
}

class StandardStreams : public ::testing::TestWithParam<int> {
 protected:
  StandardStreams() { UsePrivateMarker(dir_.path()); }
  ScratchDir dir_;
};

TEST_P(StandardStreams, TheLibraryNeverTakesAClosedStreamsNumber) {
  const std::string trace = dir_ / "trace.log";
  const std::string state = dir_ / "card.state";
  setenv("KVQUSB_SIMULATE", ("gen=1,trace=" + trace + ",state=" + state).c_str(), 1);
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) RunChild(GetParam());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  unsetenv("KVQUSB_SIMULATE");
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), kAllRight)
      << "10 no library, 11 no card, 12 a closed stream's number taken, 13 not close-on-exec, "
         "15 no serial";
  // The marker holds its holder's record alone: no stream's bytes reached it.
  std::error_code ec;
  std::ifstream in(dir_ / "dllmemfileKVQUSB");
  std::string marker((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(std::regex_match(marker, std::regex("kvqusb-marker pid=[0-9]+ program=[!-~]+\n")))
      << marker;
  EXPECT_GT(std::filesystem::file_size(trace, ec), 0u) << "the card never opened its trace";
}

std::string StreamName(const ::testing::TestParamInfo<int> &info) {
  static const char *const kNames[] = {"Input", "Output", "Error"};
  return std::string("Standard") + kNames[info.param] + "Closed";
}

INSTANTIATE_TEST_SUITE_P(EachClosed, StandardStreams, ::testing::Values(0, 1, 2), StreamName);

}  // namespace
}  // namespace kvq::testing
