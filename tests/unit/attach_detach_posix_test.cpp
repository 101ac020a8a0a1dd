// What load and unload do to the library's state and to the platform.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

#include "abi/attach_detach.h"
#include "core/library.h"
#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/posix/posix_platform.h"

namespace kvq {
namespace {

namespace fs = std::filesystem;

// Devices under "fake:" whose every request fails: a card that is gone.
// It counts what reached it, and tells when a device was first looked for.
class DeadDevices : public DeviceHost {
 public:
  struct Seen {
    int requests = 0;
    int open_files = 0;
  };

  explicit DeadDevices(bool *touched) : touched_(touched) {}

  bool Serving() override { return Touch(); }
  DeviceSet OpenDeviceSet(const InterfaceClass &) override {
    Touch();
    return reinterpret_cast<DeviceSet>(uintptr_t{0x5e7});
  }
  uint32_t EnumDeviceInterface(DeviceSet, const InterfaceClass &, uint32_t,
                               DeviceInterface *) override {
    return kErrorNoMoreItems;
  }
  uint32_t GetDeviceInterfacePath(DeviceSet, const DeviceInterface &, std::string *) override {
    return kErrorInvalidParameter;
  }
  void CloseDeviceSet(DeviceSet) override {}
  Handle CreateFile(const char *path, uint32_t, uint32_t *error) override {
    Touch();
    if (std::string(path).substr(0, 5) != "fake:") {
      *error = kErrorFileNotFound;
      return nullptr;
    }
    uintptr_t id = next_ += 4;
    open_.emplace(id, path);
    ++seen_.open_files;
    return reinterpret_cast<Handle>(id);
  }
  uint32_t CloseHandle(Handle handle) override {
    if (open_.erase(reinterpret_cast<uintptr_t>(handle)) == 0) return kErrorInvalidHandle;
    --seen_.open_files;
    return 0;
  }
  bool Owns(Handle handle) const override {
    return open_.count(reinterpret_cast<uintptr_t>(handle)) != 0;
  }
  uint32_t DeviceIoControl(Handle handle, uint32_t, const void *, uint32_t, void *, uint32_t,
                           uint32_t *) override {
    if (!Owns(handle)) return kErrorInvalidHandle;
    ++seen_.requests;
    return kErrorDeviceNotConnected;
  }
  std::string ExplainOpenFailure(const char *, uint32_t, ProcessName *) override {
    Touch();
    return {};
  }
  size_t OpenHandleCount() const override { return open_.size(); }

  const Seen &seen() const { return seen_; }

 private:
  bool Touch() {
    *touched_ = true;
    return true;
  }

  bool *touched_;
  Seen seen_;
  std::unordered_map<uintptr_t, std::string> open_;
  uintptr_t next_ = 0x1000;
};

class AttachDetachTest : public ::testing::Test {
 protected:
  AttachDetachTest() {
    std::string pattern = (fs::temp_directory_path() / "kvq-attach-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    dir_ = pattern;
    platform_ = MakePlatform(dir_);
    lib_ = std::make_unique<Library>(*platform_);
  }
  ~AttachDetachTest() override {
    lib_.reset();
    platform_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A platform whose device search is noticed: the devices are touched at
  // the first device call.
  std::unique_ptr<PosixPlatform> MakePlatform(const std::string &marker_dir) {
    return std::make_unique<PosixPlatform>(clock_, bus_, marker_dir);
  }

  // Pipes as OpenCard leaves them, on the dead card.
  void OpenPipes() {
    std::strcpy(lib_->state.DevicePath, "fake:0");
    for (Handle &pipe : lib_->state.PipeHandles) {
      pipe = platform_->CreateFile("fake:0\\PIPE", kFileAttributeNormal);
      ASSERT_NE(pipe, nullptr);
    }
    lib_->state.CardFound = true;
    lib_->state.PipesOpen = true;
  }

  VirtualClock clock_{1'000'000};
  std::string dir_;
  bool devices_touched_ = false;
  std::shared_ptr<DeadDevices> bus_ = std::make_shared<DeadDevices>(&devices_touched_);
  std::unique_ptr<PosixPlatform> platform_;
  std::unique_ptr<Library> lib_;
};

TEST_F(AttachDetachTest, AttachClearsTheFlagsAndTakesTheMarker) {
  LibraryState &state = lib_->state;
  // Whatever was there before: attach puts the link flags into their
  // starting state and leaves the cached card alone.
  state.CardFound = state.Acquiring = state.PipesOpen = true;
  state.SecondGeneration = true;
  state.OtherProcessBusy = true;
  std::strcpy(state.DevicePath, "sim:0:kept");
  for (Handle &pipe : state.PipeHandles) pipe = reinterpret_cast<Handle>(uintptr_t{0x99});

  ProcessAttach(*lib_);

  EXPECT_FALSE(state.CardFound);
  EXPECT_FALSE(state.Acquiring);
  EXPECT_FALSE(state.PipesOpen);
  EXPECT_FALSE(state.OtherProcessBusy);
  for (Handle pipe : state.PipeHandles) EXPECT_EQ(pipe, nullptr);
  EXPECT_TRUE(state.SecondGeneration);
  EXPECT_STREQ(state.DevicePath, "sim:0:kept");
  EXPECT_NE(state.MappingHandle, nullptr);
  EXPECT_EQ(platform_->OpenMarkerCount(), 1u);
  EXPECT_EQ(platform_->devices()->OpenHandleCount(), 0u);
  EXPECT_FALSE(devices_touched_);
}

TEST_F(AttachDetachTest, AttachWhileAnotherHoldsTheMarkerSetsOtherProcessBusy) {
  ProcessAttach(*lib_);
  auto other_platform = MakePlatform(dir_);
  Library other(*other_platform);
  ProcessAttach(other);
  EXPECT_TRUE(other.state.OtherProcessBusy);
  EXPECT_FALSE(lib_->state.OtherProcessBusy);
  ProcessDetach(other);
}

// Load and unload without a single call in between: the marker is the only
// thing taken and the only thing given back; no device is looked at.
TEST_F(AttachDetachTest, UnloadWithoutAnyCallClosesOnlyTheMarker) {
  ProcessAttach(*lib_);
  ASSERT_EQ(platform_->OpenMarkerCount(), 1u);

  ProcessDetach(*lib_);

  EXPECT_EQ(platform_->OpenMarkerCount(), 0u);
  EXPECT_EQ(lib_->state.MappingHandle, nullptr);
  EXPECT_EQ(platform_->devices()->OpenHandleCount(), 0u);
  EXPECT_FALSE(devices_touched_);
  EXPECT_EQ(bus_->seen().requests, 0);
  EXPECT_FALSE(lib_->state.CardFound);
}

TEST_F(AttachDetachTest, WithoutAMarkerBothRunAndNothingIsClosed) {
  auto platform = MakePlatform(dir_ + "/missing");
  Library lib(*platform);
  ProcessAttach(lib);
  EXPECT_EQ(lib.state.MappingHandle, nullptr);
  EXPECT_FALSE(lib.state.OtherProcessBusy);
  ProcessDetach(lib);
  EXPECT_EQ(lib.state.MappingHandle, nullptr);
  EXPECT_EQ(platform->OpenMarkerCount(), 0u);
  EXPECT_EQ(platform->LastError(), kErrorSuccess) << "nothing was closed, nothing failed";
}

TEST_F(AttachDetachTest, UnloadClosesPipesLeftOpen) {
  ProcessAttach(*lib_);
  OpenPipes();
  ASSERT_EQ(platform_->devices()->OpenHandleCount(), 3u);

  ProcessDetach(*lib_);

  EXPECT_EQ(platform_->devices()->OpenHandleCount(), 0u);
  EXPECT_EQ(bus_->seen().open_files, 0);
  EXPECT_FALSE(lib_->state.PipesOpen);
  EXPECT_FALSE(lib_->state.CardFound);
  for (Handle pipe : lib_->state.PipeHandles) EXPECT_EQ(pipe, nullptr);
  EXPECT_EQ(platform_->OpenMarkerCount(), 0u);
}

// A client that never stopped: the stop is tried on a card that answers
// nothing, and its failure keeps neither the pipes nor the marker open.
TEST_F(AttachDetachTest, UnloadDuringAnAcquisitionTriesTheStopAndClosesEverything) {
  ProcessAttach(*lib_);
  OpenPipes();
  lib_->state.Acquiring = true;

  ProcessDetach(*lib_);

  EXPECT_GT(bus_->seen().requests, 0) << "the stop reached the card";
  EXPECT_FALSE(lib_->state.Acquiring);
  EXPECT_FALSE(lib_->state.PipesOpen);
  EXPECT_FALSE(lib_->state.CardFound);
  EXPECT_EQ(platform_->devices()->OpenHandleCount(), 0u);
  EXPECT_EQ(bus_->seen().open_files, 0);
  EXPECT_EQ(platform_->OpenMarkerCount(), 0u);
  EXPECT_EQ(lib_->state.MappingHandle, nullptr);
}

}  // namespace
}  // namespace kvq
