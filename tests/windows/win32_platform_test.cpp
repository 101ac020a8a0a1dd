// The Windows platform on the real API (run under wine): the marker, global
// memory, the version resource, and which error LastError() reports when the
// device calls go to the simulated card and when they go to the system.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/build_constants.h"
#include "platform/clock.h"
#include "platform/win32/win32_platform.h"
#include "driver/device_host.h"
#include "sim/sim_bus.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#undef CreateFile

namespace kvq {
namespace {

// A marker name no other test or process uses.
std::string UniqueName(const char *what) {
  static int counter = 0;
  return std::string("kvqusb-platform-test-") + std::to_string(::GetCurrentProcessId()) + "-" +
         what + "-" + std::to_string(counter++);
}

// The directory of this test program, with a trailing backslash.
std::string ProgramDirectory() {
  char path[MAX_PATH];
  DWORD length = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string text(path, length);
  return text.substr(0, text.find_last_of('\\') + 1);
}

class Win32PlatformTest : public ::testing::Test {
 protected:
  VirtualClock clock_{5'000'000};
  Win32Platform platform_{clock_, nullptr, "kvqusb-platform-test-"};
};

// --- Marker ---

TEST_F(Win32PlatformTest, MarkerTellsWhetherItExistedAndGoesWithItsLastHolder) {
  std::string name = UniqueName("marker");
  Win32Platform other(clock_, nullptr, "kvqusb-platform-test-");
  bool existed = true;
  Handle first = platform_.CreateMarker(name.c_str(), &existed);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(existed);

  Handle second = other.CreateMarker(name.c_str(), &existed);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(existed);
  EXPECT_EQ(platform_.OpenMarkerCount(), 1u);
  EXPECT_EQ(other.OpenMarkerCount(), 1u);

  // The first holder lets go: the other still holds it, so it still exists.
  EXPECT_TRUE(platform_.CloseHandle(first));
  EXPECT_EQ(platform_.OpenMarkerCount(), 0u);
  Handle third = platform_.CreateMarker(name.c_str(), &existed);
  ASSERT_NE(third, nullptr);
  EXPECT_TRUE(existed);

  // Once every holder has closed it, it is made anew.
  EXPECT_TRUE(platform_.CloseHandle(third));
  EXPECT_TRUE(other.CloseHandle(second));
  Handle fresh = platform_.CreateMarker(name.c_str(), &existed);
  ASSERT_NE(fresh, nullptr);
  EXPECT_FALSE(existed);
  EXPECT_TRUE(platform_.CloseHandle(fresh));
}

TEST_F(Win32PlatformTest, MarkerPrefixKeepsPlatformsApart) {
  std::string name = UniqueName("apart");
  Win32Platform elsewhere(clock_, nullptr, "kvqusb-platform-elsewhere-");
  bool existed = true;
  Handle here = platform_.CreateMarker(name.c_str(), &existed);
  EXPECT_FALSE(existed);
  Handle there = elsewhere.CreateMarker(name.c_str(), &existed);
  EXPECT_FALSE(existed);
  platform_.CloseHandle(here);
  elsewhere.CloseHandle(there);
}

TEST_F(Win32PlatformTest, MarkerThatCannotBeMadeIsNullWithTheSystemsError) {
  // A name in a namespace that does not exist cannot be created.
  bool existed = true;
  Handle marker = platform_.CreateMarker("NoSuchNamespace\\marker", &existed);
  EXPECT_EQ(marker, nullptr);
  EXPECT_FALSE(existed);
  EXPECT_NE(platform_.LastError(), 0u);
  EXPECT_EQ(platform_.OpenMarkerCount(), 0u);
}

TEST_F(Win32PlatformTest, MarkersLeftOpenAreClosedWithThePlatform) {
  std::string name = UniqueName("left");
  bool existed = true;
  {
    Win32Platform holder(clock_, nullptr, "kvqusb-platform-test-");
    ASSERT_NE(holder.CreateMarker(name.c_str(), &existed), nullptr);
  }
  Handle again = platform_.CreateMarker(name.c_str(), &existed);
  EXPECT_FALSE(existed);
  platform_.CloseHandle(again);
}

// --- Global memory ---

TEST_F(Win32PlatformTest, FixedBlockIsLockedAtItsOwnAddressAndFreedOnce) {
  Handle block = platform_.GlobalAlloc(kGmemDdeShareNoDiscard, 2000);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(platform_.LiveGlobalBlockCount(), 1u);
  void *address = platform_.GlobalLock(block);
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address, block);  // a fixed block's handle is its address
  EXPECT_GE(::GlobalSize(static_cast<HGLOBAL>(block)), 2000u);
  static_cast<uint8_t *>(address)[1999] = 0x5A;

  EXPECT_EQ(platform_.GlobalFree(block), nullptr);
  EXPECT_EQ(platform_.LiveGlobalBlockCount(), 0u);
  // A second free is refused, and the heap is not touched.
  EXPECT_EQ(platform_.GlobalFree(block), block);
  EXPECT_EQ(platform_.LastError(), kErrorInvalidHandle);
}

TEST_F(Win32PlatformTest, ForeignHandlesAreNeitherLockedNorFreed) {
  HGLOBAL foreign = ::GlobalAlloc(GMEM_FIXED, 16);
  ASSERT_NE(foreign, nullptr);
  EXPECT_EQ(platform_.GlobalLock(foreign), nullptr);
  EXPECT_EQ(platform_.GlobalFree(foreign), foreign);
  EXPECT_EQ(platform_.LastError(), kErrorInvalidHandle);
  EXPECT_EQ(::GlobalFree(foreign), nullptr);  // still ours to free
}

TEST_F(Win32PlatformTest, BlockTooBigForTheHeapIsNullWithTheSystemsError) {
  EXPECT_EQ(platform_.GlobalAlloc(kGmemDdeShareNoDiscard, 0xFFFFFFF0u), nullptr);
  EXPECT_NE(platform_.LastError(), 0u);
  EXPECT_EQ(platform_.LiveGlobalBlockCount(), 0u);
}

// --- File version ---

TEST_F(Win32PlatformTest, VersionPartsComeWholeFromTheResource) {
  // 300 is kept as a 16-bit part here; packing it is the logic's business.
  std::string dll = ProgramDirectory() + "..\\bin\\version-1.300.0.0\\KVQUSBLib.dll";
  uint16_t parts[4] = {9, 9, 9, 9};
  ASSERT_TRUE(platform_.GetFileVersion(dll.c_str(), parts));
  EXPECT_EQ(parts[0], 1);
  EXPECT_EQ(parts[1], 300);
  EXPECT_EQ(parts[2], 0);
  EXPECT_EQ(parts[3], 0);
}

TEST_F(Win32PlatformTest, FilesWithoutAVersionHaveNone) {
  uint16_t parts[4] = {};
  std::string program = ProgramDirectory() + "unit_tests.exe";  // built without a resource
  EXPECT_FALSE(platform_.GetFileVersion(program.c_str(), parts));
  EXPECT_FALSE(platform_.GetFileVersion("unit_tests.exe", parts));  // bare: the system finds it
  EXPECT_FALSE(platform_.GetFileVersion("no-such-file-kvqusb.dll", parts));
  EXPECT_FALSE(platform_.GetFileVersion("", parts));
}

// --- Which error LastError() reports ---

TEST_F(Win32PlatformTest, WithoutASimulatedCardTheSystemAnswersTheDeviceCalls) {
  DeviceSet set = platform_.OpenDeviceSet(CardInterfaceClass);
  ASSERT_NE(set, nullptr);
  DeviceInterface iface;
  EXPECT_FALSE(platform_.EnumDeviceInterface(set, CardInterfaceClass, 0, &iface));
  EXPECT_EQ(platform_.LastError(), kErrorNoMoreItems);
  platform_.CloseDeviceSet(set);

  EXPECT_EQ(platform_.CreateFile("\\\\.\\kvqusb-no-such-device", kFileAttributeNormal), nullptr);
  EXPECT_EQ(platform_.LastError(), kErrorFileNotFound);
}

TEST_F(Win32PlatformTest, DeviceControlOnWhatIsNoDeviceFailsWithTheSystemsError) {
  bool existed = false;
  Handle marker = platform_.CreateMarker(UniqueName("ioctl").c_str(), &existed);
  ASSERT_NE(marker, nullptr);
  uint8_t out[8] = {};
  uint32_t returned = 77;
  EXPECT_FALSE(platform_.DeviceIoControl(marker, 0x22219C, nullptr, 0, out, sizeof out, &returned));
  EXPECT_NE(platform_.LastError(), 0u);
  EXPECT_EQ(returned, 0u);
  platform_.CloseHandle(marker);
}

class RoutedWin32PlatformTest : public ::testing::Test {
 protected:
  RoutedWin32PlatformTest()
      : bus_(std::make_shared<sim::SimBus>(clock_)),
        platform_(clock_,
                  std::make_shared<driver::UsbDeviceHost>(
                      [this](driver::UsbDeviceHost &host) { host.AddBus(bus_); }),
                  "kvqusb-platform-test-") {}

  VirtualClock clock_{5'000'000};
  std::shared_ptr<sim::SimBus> bus_;
  Win32Platform platform_;
};

TEST_F(RoutedWin32PlatformTest, LastErrorIsThatOfTheCallThatFailedLast) {
  sim::SimulatedCard &card = bus_->AddCard(sim::CardSettings{});
  card.FailOpen("", kErrorGenFailure);

  // Routed: the simulated card's error.
  EXPECT_EQ(platform_.CreateFile(card.path().c_str(), kFileAttributeNone), nullptr);
  EXPECT_EQ(platform_.LastError(), kErrorGenFailure);

  // Calls that succeed leave it alone, routed or not.
  Handle device = platform_.CreateFile(card.path().c_str(), kFileAttributeNone);
  ASSERT_NE(device, nullptr);
  bool existed = false;
  Handle marker = platform_.CreateMarker(UniqueName("routed").c_str(), &existed);
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(platform_.LastError(), kErrorGenFailure);

  // Real: the system's error, for a handle the device host never made.
  EXPECT_FALSE(platform_.CloseHandle(reinterpret_cast<Handle>(uintptr_t{0xBAD0})));
  EXPECT_EQ(platform_.LastError(), kErrorInvalidHandle);

  // Each handle goes back to whoever made it.
  EXPECT_TRUE(platform_.CloseHandle(device));
  EXPECT_TRUE(platform_.CloseHandle(marker));
  EXPECT_EQ(platform_.devices()->OpenHandleCount(), 0u);
  EXPECT_EQ(platform_.OpenMarkerCount(), 0u);
}

TEST_F(RoutedWin32PlatformTest, TheSimulatedCardReplacesTheSystemsDevices) {
  sim::SimulatedCard &card = bus_->AddCard(sim::CardSettings{});
  DeviceSet set = platform_.OpenDeviceSet(CardInterfaceClass);
  DeviceInterface iface;
  ASSERT_TRUE(platform_.EnumDeviceInterface(set, CardInterfaceClass, 0, &iface));
  std::string path;
  ASSERT_TRUE(platform_.GetDeviceInterfacePath(set, iface, &path));
  EXPECT_EQ(path, card.path());
  EXPECT_FALSE(platform_.EnumDeviceInterface(set, CardInterfaceClass, 1, &iface));
  EXPECT_EQ(platform_.LastError(), kErrorNoMoreItems);
  platform_.CloseDeviceSet(set);
}

TEST_F(RoutedWin32PlatformTest, ARoutedHandleNeverTakesTheValueOfASystemOne) {
  // Put the marker among the higher values the device host counts through, then
  // open the simulated device until the host's own number for it reaches
  // the marker's value.
  std::vector<HANDLE> filler;
  for (int i = 0; i < 1100; ++i) filler.push_back(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
  bool existed = false;
  Handle marker = platform_.CreateMarker(UniqueName("alias").c_str(), &existed);
  for (HANDLE event : filler) ::CloseHandle(event);
  ASSERT_NE(marker, nullptr);
  const auto marker_value = reinterpret_cast<uintptr_t>(marker);

  sim::SimulatedCard &card = bus_->AddCard(sim::CardSettings{});
  Handle device = nullptr;
  for (int i = 0; i < 100000; ++i) {
    device = platform_.CreateFile(card.path().c_str(), kFileAttributeNone);
    ASSERT_NE(device, nullptr);
    if ((reinterpret_cast<uintptr_t>(device) & 0xFFFFFF) >= marker_value) break;
    ASSERT_TRUE(platform_.CloseHandle(device));
  }
  EXPECT_NE(device, marker);
  EXPECT_TRUE(platform_.CloseHandle(device));
  EXPECT_EQ(platform_.devices()->OpenHandleCount(), 0u);
  DWORD flags = 0;
  EXPECT_TRUE(::GetHandleInformation(marker, &flags)) << "closing the device closed the marker";
  EXPECT_TRUE(platform_.CloseHandle(marker));
}

}  // namespace
}  // namespace kvq
