// The machine-wide marker on Linux. Open file description locks conflict
// between descriptions even within one process, so platforms made in one
// test stand for the processes that load the library; destroying one is
// that process ending. Each test has a marker directory of its own.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/library.h"
#include "core/other_process.h"
#include "platform/clock.h"
#include "driver/device_host.h"
#include "platform/posix/posix_platform.h"

namespace kvq {
namespace {

namespace fs = std::filesystem;

class MarkerTest : public ::testing::Test {
 protected:
  MarkerTest() {
    std::string pattern = (fs::temp_directory_path() / "kvq-marker-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    dir_ = pattern;
  }
  ~MarkerTest() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::unique_ptr<PosixPlatform> Process() {
    return std::make_unique<PosixPlatform>(clock_, std::make_shared<driver::UsbDeviceHost>(),
                                           dir_);
  }
  std::string MarkerPath() const { return dir_ + "/" + kMarkerName; }

  VirtualClock clock_;
  std::string dir_;
};

struct Held {
  Handle handle;
  bool existed;
};

Held Create(PosixPlatform &platform, const char *name = kMarkerName) {
  Held held{nullptr, true};
  held.handle = platform.CreateMarker(name, &held.existed);
  return held;
}

TEST_F(MarkerTest, FirstHolderCreatesItAndLaterOnesFindItExisting) {
  auto a = Process();
  Held first = Create(*a);
  ASSERT_NE(first.handle, nullptr);
  EXPECT_FALSE(first.existed);
  EXPECT_EQ(a->OpenMarkerCount(), 1u);

  auto b = Process();
  Held second = Create(*b);
  ASSERT_NE(second.handle, nullptr);
  EXPECT_TRUE(second.existed);

  auto c = Process();
  EXPECT_TRUE(Create(*c).existed);
}

// Only other holders make it exist: once A has gone, B's re-test (its own
// handle closed first) makes it anew, and a third process then sees B.
TEST_F(MarkerTest, RetestAfterTheFirstHolderEndedCreatesItAnew) {
  auto a = Process();
  ASSERT_FALSE(Create(*a).existed);
  auto b = Process();
  Held b_first = Create(*b);
  ASSERT_TRUE(b_first.existed);

  a.reset();  // process A ends
  ASSERT_TRUE(b->CloseHandle(b_first.handle));
  Held b_again = Create(*b);
  ASSERT_NE(b_again.handle, nullptr);
  EXPECT_FALSE(b_again.existed);

  auto c = Process();
  EXPECT_TRUE(Create(*c).existed);
}

// While A still holds it, B's re-test finds it existing again.
TEST_F(MarkerTest, RetestWhileTheFirstHolderLivesStillFindsIt) {
  auto a = Process();
  ASSERT_FALSE(Create(*a).existed);
  auto b = Process();
  Held b_first = Create(*b);
  ASSERT_TRUE(b->CloseHandle(b_first.handle));
  EXPECT_TRUE(Create(*b).existed);
}

// Closing the last handle is enough; the process need not end.
TEST_F(MarkerTest, GoneWhenItsLastHolderClosesIt) {
  auto a = Process();
  Held held = Create(*a);
  auto b = Process();
  Held other = Create(*b);
  ASSERT_TRUE(a->CloseHandle(held.handle));
  EXPECT_EQ(a->OpenMarkerCount(), 0u);
  EXPECT_TRUE(Create(*a).existed) << "B still holds it";
  ASSERT_TRUE(b->CloseHandle(other.handle));

  auto c = Process();
  a.reset();
  EXPECT_FALSE(Create(*c).existed);
}

// The marker's handle goes to the marker, never to the device host, and
// a handle closed once is no handle any more.
TEST_F(MarkerTest, CloseHandleRoutesMarkerHandlesToTheMarker) {
  auto a = Process();
  Held held = Create(*a);
  ASSERT_NE(held.handle, nullptr);
  EXPECT_FALSE(a->devices()->Owns(held.handle));
  EXPECT_TRUE(a->CloseHandle(held.handle));
  EXPECT_EQ(a->OpenMarkerCount(), 0u);
  EXPECT_FALSE(a->CloseHandle(held.handle));
  EXPECT_EQ(a->LastError(), kErrorInvalidHandle);
  EXPECT_FALSE(a->CloseHandle(nullptr));
}

// Every user of the machine must be able to lock it, whatever the umask of
// the process that made it.
TEST_F(MarkerTest, CreatedFileIsUsableByEveryUser) {
  mode_t old_mask = umask(077);
  auto a = Process();
  Held held = Create(*a);
  umask(old_mask);
  ASSERT_NE(held.handle, nullptr);
  struct stat info{};
  ASSERT_EQ(stat(MarkerPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0666u);
}

// A marker that cannot be had is a null handle and "new": the library then
// works without the guard. Nothing is created or changed elsewhere.
TEST_F(MarkerTest, WhatCannotBeHadIsANullHandle) {
  const std::string elsewhere = dir_ + "/elsewhere";
  std::ofstream(elsewhere) << "keep";
  struct Case {
    const char *what;
    std::string marker_dir;
    const char *name;
    void (*prepare)(const std::string &path, const std::string &elsewhere);
  };
  auto nothing = [](const std::string &, const std::string &) {};
  const Case cases[] = {
      {"missing directory", dir_ + "/missing", kMarkerName, nothing},
      {"empty name", dir_, "", nothing},
      {"name with a directory", dir_, "sub/marker", nothing},
      {"dot dot", dir_, "..", nothing},
      {"link in its place", dir_, kMarkerName,
       [](const std::string &path, const std::string &target) {
         ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
       }},
      {"dangling link in its place", dir_, kMarkerName,
       [](const std::string &path, const std::string &target) {
         ASSERT_EQ(symlink((target + ".none").c_str(), path.c_str()), 0);
       }},
      {"directory in its place", dir_, kMarkerName,
       [](const std::string &path, const std::string &) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }},
      {"FIFO in its place", dir_, kMarkerName,
       [](const std::string &path, const std::string &) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
      {"FIFO with a reader in its place", dir_, kMarkerName,
       [](const std::string &path, const std::string &) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
      {"device node in its place (/dev/null's)", dir_, kMarkerName,
       [](const std::string &path, const std::string &) {
         if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
           GTEST_SKIP() << "no device node can be made here";
         }
       }},
      {"link to a device in its place", dir_, kMarkerName,
       [](const std::string &path, const std::string &) {
         ASSERT_EQ(symlink("/dev/null", path.c_str()), 0);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    fs::remove_all(MarkerPath(), ignored);
    c.prepare(MarkerPath(), elsewhere);
    if (IsSkipped()) return;
    // A FIFO that has a reader would take an open for writing at once.
    const int reader = std::string(c.what).find("reader") != std::string::npos
                           ? open(MarkerPath().c_str(), O_RDONLY | O_NONBLOCK)
                           : -1;
    // Whatever is at the path is never opened at all (inotify sees every
    // open and every close of something opened for writing); a symlink is
    // watched itself, never its target.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    const bool watched = inotify_add_watch(watch, MarkerPath().c_str(),
                                           IN_OPEN | IN_CLOSE_WRITE | IN_DONT_FOLLOW) >= 0;
    PosixPlatform platform(clock_, nullptr, c.marker_dir);
    bool existed = true;
    EXPECT_EQ(platform.CreateMarker(c.name, &existed), nullptr);
    EXPECT_FALSE(existed);
    EXPECT_EQ(platform.OpenMarkerCount(), 0u);
    if (watched) {
      alignas(inotify_event) char events[4096];
      ssize_t n = read(watch, events, sizeof events);
      for (ssize_t at = 0; at < n;) {
        const auto *event = reinterpret_cast<const inotify_event *>(events + at);
        EXPECT_EQ(event->mask & (IN_OPEN | IN_CLOSE_WRITE), 0u)
            << "what is at the marker's path was opened";
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    close(watch);
    if (reader >= 0) close(reader);
  }
  std::string content;
  std::ifstream(elsewhere) >> content;
  EXPECT_EQ(content, "keep");
  EXPECT_FALSE(fs::exists(elsewhere + ".none"));
}

// The library's test: the handle is kept in MappingHandle in both outcomes.
TEST_F(MarkerTest, TestOtherProcessKeepsTheHandleEitherWay) {
  auto a = Process();
  Library first(*a);
  EXPECT_FALSE(TestOtherProcess(first));
  EXPECT_NE(first.state.MappingHandle, nullptr);

  auto b = Process();
  Library second(*b);
  EXPECT_TRUE(TestOtherProcess(second));
  EXPECT_NE(second.state.MappingHandle, nullptr);
  EXPECT_EQ(b->OpenMarkerCount(), 1u);
}

TEST_F(MarkerTest, TestOtherProcessWithoutAMarkerAnswersClear) {
  auto holder = Process();
  ASSERT_NE(Create(*holder).handle, nullptr);
  PosixPlatform platform(clock_, nullptr, dir_ + "/missing");
  Library lib(platform);
  lib.state.MappingHandle = reinterpret_cast<Handle>(uintptr_t{0x1234});
  EXPECT_FALSE(TestOtherProcess(lib));
  EXPECT_EQ(lib.state.MappingHandle, nullptr);
}

}  // namespace
}  // namespace kvq
