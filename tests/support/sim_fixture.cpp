#include "support/sim_fixture.h"

#include <stdlib.h>

#include <filesystem>

namespace kvq::testing {

SimTest::SimTest() : bus_(std::make_shared<sim::SimBus>(clock_)) {
  char dir[] = "/tmp/kvqusb-test-XXXXXX";
  if (::mkdtemp(dir) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  marker_dir_ = dir;
  std::shared_ptr<sim::SimBus> bus = bus_;
  platform_ = std::make_unique<PosixPlatform>(
      clock_, [bus](DeviceRouter &router) { router.AddBus(bus); }, marker_dir_);
  lib_ = std::make_unique<Library>(*platform_);
}

SimTest::~SimTest() {
  // The library and the platform go first: they hold the marker in the
  // directory that is removed last.
  lib_.reset();
  platform_.reset();
  std::error_code ignored;
  if (!marker_dir_.empty()) std::filesystem::remove_all(marker_dir_, ignored);
}

sim::SimulatedCard &SimTest::AddCard(int generation) {
  sim::CardSettings settings;
  settings.generation = generation;
  return AddCard(settings);
}

sim::SimulatedCard &SimTest::AddCard(const sim::CardSettings &settings, std::string path) {
  return bus_->AddCard(settings, std::move(path));
}

void SimTest::ExpectInvariants() const {
  const LibraryState &s = lib_->state;
  if (s.Acquiring) EXPECT_TRUE(s.PipesOpen) << "Acquiring without open pipes";
  if (s.PipesOpen) EXPECT_TRUE(s.CardFound) << "pipes open without a located card";
  size_t open = platform_->router().OpenHandleCount();
  if (s.PipesOpen) {
    EXPECT_EQ(open, 3u) << "PipesOpen, but the router holds " << open << " handles";
    for (Handle handle : s.PipeHandles) EXPECT_NE(handle, nullptr);
  } else {
    EXPECT_EQ(open, 0u) << "pipes closed, but the router holds " << open << " handles";
  }
}

}  // namespace kvq::testing
