/*
 * Builds the stack a test runs on, from the bottom up: a simulated bus on the virtual clock, a
 * device host holding that bus, a platform over the host, and a library over the platform. Cards
 * are added to the bus and reached by the library through the layers between. Each layer uses the
 * one below, so teardown runs from the library down, and the private marker place outlives the
 * platforms using it.
 */
#include "support/sim_fixture.h"

#include <atomic>
#include <filesystem>
#include <string>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <stdlib.h>
#endif

#include "device/discovery.h"

namespace kvq::testing {
namespace {

#ifdef _WIN32
// Windows markers are named objects: a name prefix of their own per fixture
// keeps tests from seeing each other's (or a loaded library's).
std::string PrivateMarkerPlace() {
  static std::atomic<unsigned> counter{0};
  return "kvqusb-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
         std::to_string(counter++) + "-";
}
// Windows frees a named object with its last handle, so nothing is left to remove.
void RemoveMarkerPlace(const std::string &) {}
#else
// POSIX markers are files: a fresh directory per fixture.
std::string PrivateMarkerPlace() {
  // A writable array, because mkdtemp replaces the X's in place.
  char dir[] = "/tmp/kvqusb-test-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return "";
  }
  return dir;
}
void RemoveMarkerPlace(const std::string &dir) {
  std::error_code ignored;
  // The error_code overload reports filesystem errors without throwing, which matters because a
  // destructor calls this.
  if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}
#endif

}  // namespace

namespace {

std::shared_ptr<driver::UsbDeviceHost> HostOf(std::shared_ptr<sim::SimBus> bus) {
  // Captured by value, so the callback shares ownership of the bus.
  return std::make_shared<driver::UsbDeviceHost>(
      [bus](driver::UsbDeviceHost &host) { host.AddBus(bus); });
}

}  // namespace

SimTest::SimTest() : bus_(std::make_shared<sim::SimBus>(clock_)), host_(HostOf(bus_)) {
  marker_dir_ = PrivateMarkerPlace();
  platform_ = std::make_unique<TestPlatform>(clock_, host_, marker_dir_);
  lib_ = std::make_unique<Library>(*platform_);
}

void SimTest::Restart() {
  lib_.reset();
  platform_.reset();
  host_.reset();
  bus_.reset();
  // 1000 ms is the 1'000'000 microseconds clock_ starts from; it is set before the new bus is
  // built on it.
  clock_.SetMillis(1000);
  bus_ = std::make_shared<sim::SimBus>(clock_);
  host_ = HostOf(bus_);
  platform_ = std::make_unique<TestPlatform>(clock_, host_, marker_dir_);
  lib_ = std::make_unique<Library>(*platform_);
}

SimTest::~SimTest() {
  // The library and the platform go first: they hold the marker in the
  // place that is removed last.
  lib_.reset();
  platform_.reset();
  RemoveMarkerPlace(marker_dir_);
}

sim::SimulatedCard &SimTest::AddCard(int generation) {
  sim::CardSettings settings;
  settings.generation = generation;
  return AddCard(settings);
}

sim::SimulatedCard &SimTest::AddCard(const sim::CardSettings &settings, std::string path) {
  return bus_->AddCard(settings, std::move(path));
}

sim::SimulatedCard &SimTest::AddLocatedCard(int generation) {
  sim::SimulatedCard &card = AddCard(generation);
  EXPECT_EQ(OpenCard(*lib_), ResOk);
  ClosePipes(*lib_);
  // Cleared last, so the log a test reads starts without the traffic of locating the card.
  card.ClearLog();
  return card;
}

// Acquiring requires open pipes, and open pipes require a located card. The host's handle count
// must agree: exactly 3 with PipesOpen, otherwise 0.
void SimTest::ExpectInvariants() const {
  const LibraryState &s = lib_->state;
  if (s.Acquiring) {
    EXPECT_TRUE(s.PipesOpen) << "Acquiring without open pipes";
  }
  if (s.PipesOpen) {
    EXPECT_TRUE(s.CardFound) << "pipes open without a located card";
  }
  size_t open = host_->OpenHandleCount();
  if (s.PipesOpen) {
    EXPECT_EQ(open, 3u) << "PipesOpen, but the device host holds " << open << " handles";
    for (Handle handle : s.PipeHandles) EXPECT_NE(handle, nullptr);
  } else {
    EXPECT_EQ(open, 0u) << "pipes closed, but the device host holds " << open << " handles";
  }
}

}  // namespace kvq::testing
