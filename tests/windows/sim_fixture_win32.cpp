// The unit-test fixture on Windows: the Windows platform with the simulated
// card and the virtual clock. Its markers carry a name of their own per
// fixture, so that tests never see each other's (nor a loaded library's).
#include <atomic>
#include <string>

#include "support/sim_fixture.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace kvq::testing {
namespace {

std::string UniqueMarkerPrefix() {
  static std::atomic<unsigned> counter{0};
  return "kvqusb-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
         std::to_string(counter++) + "-";
}

}  // namespace

SimTest::SimTest() : bus_(std::make_shared<sim::SimBus>(clock_)) {
  marker_dir_ = UniqueMarkerPrefix();
  std::shared_ptr<sim::SimBus> bus = bus_;
  platform_ = std::make_unique<TestPlatform>(
      clock_, [bus](DeviceRouter &router) { router.AddBus(bus); }, marker_dir_);
  lib_ = std::make_unique<Library>(*platform_);
}

SimTest::~SimTest() {
  lib_.reset();
  platform_.reset();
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
  if (s.Acquiring) {
    EXPECT_TRUE(s.PipesOpen) << "Acquiring without open pipes";
  }
  if (s.PipesOpen) {
    EXPECT_TRUE(s.CardFound) << "pipes open without a located card";
  }
  size_t open = platform_->router().OpenHandleCount();
  if (s.PipesOpen) {
    EXPECT_EQ(open, 3u) << "PipesOpen, but the router holds " << open << " handles";
    for (Handle handle : s.PipeHandles) EXPECT_NE(handle, nullptr);
  } else {
    EXPECT_EQ(open, 0u) << "pipes closed, but the router holds " << open << " handles";
  }
}

}  // namespace kvq::testing
