// Loading and unloading the built library in this process: what it holds
// while loaded, and that dlclose really unloads it and gives everything back.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "client_process.h"
#include "kvqusb.h"

namespace kvq::testing {
namespace {

// This process's open descriptors and what each refers to.
std::map<int, std::string> OpenDescriptors() {
  std::map<int, std::string> fds;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = dirfd(dir);
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::stoi(entry->d_name);
    if (fd == own) continue;
    char target[4096];
    ssize_t length = readlinkat(own, entry->d_name, target, sizeof target - 1);
    fds[fd] = length < 0 ? std::string() : std::string(target, size_t(length));
  }
  closedir(dir);
  return fds;
}

class Unload : public ::testing::Test {
 protected:
  Unload() { UsePrivateMarker(dir_.path()); }
  std::string MarkerPath() const { return dir_ / "dllmemfileKVQUSB"; }

  ScratchDir dir_;
};

// Loaded, the library holds exactly one descriptor, its marker; unloaded
// without a single call, that one is closed and nothing else changed.
TEST_F(Unload, WithoutAnyCallOnlyTheMarkerIsTakenAndGivenBack) {
  const auto before = OpenDescriptors();
  void *handle = dlopen(KVQUSB_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();

  auto loaded = OpenDescriptors();
  for (const auto &fd : before) loaded.erase(fd.first);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.begin()->second, MarkerPath());
  EXPECT_TRUE(MarkerHeld(dir_.path()));

  ASSERT_EQ(dlclose(handle), 0);
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_FALSE(MarkerHeld(dir_.path()));
  // Nothing pinned it: the library is really gone.
  EXPECT_EQ(dlopen(KVQUSB_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

// A second load after an unload starts afresh: it takes the marker again
// and its exports work.
TEST_F(Unload, LoadsAgainAfterAnUnload) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    void *handle = dlopen(KVQUSB_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    EXPECT_TRUE(MarkerHeld(dir_.path()));
    auto message = reinterpret_cast<decltype(&KVQUSB_GetErrMessage)>(
        dlsym(handle, "KVQUSB_GetErrMessage"));
    ASSERT_NE(message, nullptr);
    EXPECT_STREQ(message(0), "OK");
    ASSERT_EQ(dlclose(handle), 0);
    EXPECT_FALSE(MarkerHeld(dir_.path()));
  }
}

// Without a place for the marker the library loads, works without the
// guard and unloads, holding nothing.
TEST_F(Unload, WithoutAMarkerDirectoryItStillLoadsAndUnloads) {
  setenv("KVQUSB_MARKER_DIR", (dir_ / "missing").c_str(), 1);
  const auto before = OpenDescriptors();
  void *handle = dlopen(KVQUSB_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  EXPECT_EQ(OpenDescriptors(), before);
  auto init = reinterpret_cast<decltype(&KVQUSB_InitCard)>(dlsym(handle, "KVQUSB_InitCard"));
  ASSERT_NE(init, nullptr);
  CardRecord record{};
  EXPECT_EQ(init(&record), ResNotConnected) << "no guard, no refusal; and no card";
  ASSERT_EQ(dlclose(handle), 0);
  EXPECT_EQ(OpenDescriptors(), before);
  // The card search left nothing behind that would keep the library loaded.
  EXPECT_EQ(dlopen(KVQUSB_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

}  // namespace
}  // namespace kvq::testing
