// Locating the card and its pipes: on the simulated card, and on a scripted
// platform for the enumeration cases no real bus produces.
#include "device/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/build_constants.h"
#include "driver/device_host.h"
#include "support/failing_allocator.h"
#include "support/sim_fixture.h"

namespace kvq {
namespace {

using ::kvq::testing::FailAllocation;
using ::kvq::testing::SimTest;
using ::kvq::testing::StopFailingAllocations;

// Every open and close the device host makes, as the trace writes them.
class OpenLog : public TraceSink {
 public:
  void Line(const std::string &line) override {
    if (line.rfind("open ", 0) == 0 || line.rfind("close ", 0) == 0) lines.push_back(line);
  }
  // "open <path>", "open <path> failed" and "close": handle values differ
  // from run to run.
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    for (const std::string &line : lines) {
      if (line.rfind("close ", 0) == 0) {
        out.push_back("close");
        continue;
      }
      std::string rest = line.substr(5);
      size_t ok = rest.rfind(" ok ");
      size_t error = rest.rfind(" error ");
      if (ok != std::string::npos && (error == std::string::npos || ok > error)) {
        out.push_back("open " + rest.substr(0, ok));
      } else {
        out.push_back("open " + rest.substr(0, error) + " failed");
      }
    }
    return out;
  }
  std::vector<std::string> lines;
};

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

sim::CardSettings Generation(int generation) {
  sim::CardSettings settings;
  settings.generation = generation;
  return settings;
}

class DiscoveryTest : public SimTest {
 protected:
  DiscoveryTest() : log_(std::make_shared<OpenLog>()) { host_->SetTrace(log_); }

  void ExpectNoHandles() {
    for (Handle handle : state().PipeHandles) EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(host_->OpenHandleCount(), 0u);
  }

  std::shared_ptr<OpenLog> log_;
};

TEST_F(DiscoveryTest, FirstGenerationWinsWhenBothArePresent) {
  sim::SimulatedCard &second = AddCard(2);
  sim::SimulatedCard &first = AddCard(1);
  state().SecondGeneration = true;  // from an earlier card

  ASSERT_EQ(OpenCard(*lib_), ResOk);

  EXPECT_FALSE(state().SecondGeneration);
  EXPECT_STREQ(state().DevicePath, first.path().c_str());
  EXPECT_TRUE(state().CardFound);
  EXPECT_TRUE(state().PipesOpen);
  EXPECT_EQ(first.open_handles(), 3);
  EXPECT_EQ(second.open_handles(), 0);
  // Enumeration order puts the second-generation card first: it is probed
  // and passed over before the first-generation card matches.
  const std::vector<std::string> expected = {
      "open " + second.path(), "close", "open " + first.path(), "close",
      "open " + first.path() + "\\PIPE00", "open " + first.path() + "\\PIPE01",
      "open " + first.path() + "\\PIPE02"};
  EXPECT_EQ(log_->Events(), expected);
  ExpectInvariants();
}

TEST_F(DiscoveryTest, OnlySecondGenerationIsProbedByBothSearches) {
  sim::SimulatedCard &card = AddCard(2);

  ASSERT_EQ(OpenCard(*lib_), ResOk);

  EXPECT_TRUE(state().SecondGeneration);
  EXPECT_STREQ(state().DevicePath, card.path().c_str());
  EXPECT_STREQ(state().PipePath, (card.path() + "\\PIPE02").c_str());
  const std::vector<std::string> expected = {
      "open " + card.path(), "close",  // first-generation search: no match
      "open " + card.path(), "close",  // second-generation search: found
      "open " + card.path() + "\\PIPE00", "open " + card.path() + "\\PIPE01",
      "open " + card.path() + "\\PIPE02"};
  EXPECT_EQ(log_->Events(), expected);
  ExpectInvariants();
}

TEST_F(DiscoveryTest, UpperCaseVendorOrProductDoesNotMatch) {
  const std::string match = kMatchFirstGeneration;  // "vid_vvvv&pid_00f1"
  const std::string paths[] = {
      "sim:7:" + Upper(match),
      "sim:8:" + Upper(match.substr(0, 8)) + match.substr(8),
      "sim:9:" + match.substr(0, 9) + Upper(match.substr(9)),
  };
  for (const std::string &path : paths) AddCard(Generation(1), path);
  std::vector<std::string> expected;
  for (int search = 0; search < 2; ++search) {
    for (const std::string &path : paths) {
      expected.push_back("open " + path);  // probed, never matched
      expected.push_back("close");
    }
  }

  EXPECT_EQ(OpenCard(*lib_), ResNotConnected);

  EXPECT_FALSE(state().CardFound);
  EXPECT_FALSE(state().PipesOpen);
  EXPECT_EQ(log_->Events(), expected);
  ExpectNoHandles();
}

TEST_F(DiscoveryTest, InterfacesThatCannotBeUsedArePassedOver) {
  // A matching interface no bus can open, one whose enumeration fails, one
  // whose detail can't be read, a matching card whose device path refuses
  // to open; then the card that works.
  bus_->AddInterface({std::string("foreign:") + kMatchFirstGeneration, 0, false});
  bus_->AddInterface({"", kErrorGenFailure, false});
  bus_->AddInterface({std::string("quirk:") + kMatchFirstGeneration, 0, true});
  sim::SimulatedCard &refusing = AddCard(1);
  refusing.FailOpen("", kErrorGenFailure, -1);
  sim::SimulatedCard &card = AddCard(1);

  ASSERT_EQ(OpenCard(*lib_), ResOk);

  EXPECT_STREQ(state().DevicePath, card.path().c_str());
  EXPECT_FALSE(state().SecondGeneration);
  EXPECT_EQ(refusing.open_handles(), 0);
  EXPECT_EQ(card.open_handles(), 3);
  ExpectInvariants();
}

TEST_F(DiscoveryTest, NoCardLeavesFlagsAndGenerationAlone) {
  for (bool second_generation : {false, true}) {
    state().SecondGeneration = second_generation;
    EXPECT_EQ(OpenCard(*lib_), ResNotConnected);
    EXPECT_EQ(state().SecondGeneration, second_generation);
    EXPECT_FALSE(state().CardFound);
    EXPECT_FALSE(state().PipesOpen);
  }
}

TEST_F(DiscoveryTest, APipeThatFailsToOpenLeavesNoHandleOpen) {
  for (const char *pipe : {"PIPE00", "PIPE01", "PIPE02"}) {
    SCOPED_TRACE(pipe);
    sim::SimulatedCard &card = AddCard(1);
    card.FailOpen(pipe, kErrorGenFailure);

    EXPECT_EQ(OpenCard(*lib_), ResCardRemoved);

    EXPECT_FALSE(state().CardFound);
    EXPECT_FALSE(state().PipesOpen);
    ExpectNoHandles();
    card.Unplug();  // the next round presents a fresh card
  }
}

TEST_F(DiscoveryTest, UnpluggedCardGivesRemovedThenNotConnected) {
  sim::SimulatedCard &card = AddCard(2);
  ASSERT_EQ(OpenCard(*lib_), ResOk);
  ClosePipes(*lib_);
  card.Unplug();
  log_->lines.clear();

  EXPECT_EQ(OpenCard(*lib_), ResCardRemoved);  // reuses the cached path
  EXPECT_FALSE(state().CardFound);
  ASSERT_FALSE(log_->Events().empty());
  EXPECT_EQ(log_->Events().front(), "open " + card.path() + "\\PIPE00 failed");

  EXPECT_EQ(OpenCard(*lib_), ResNotConnected);  // searches again
  EXPECT_TRUE(state().SecondGeneration);        // kept from the card last located
  ExpectNoHandles();

  card.Replug();
  EXPECT_EQ(OpenCard(*lib_), ResOk);
  ExpectInvariants();
}

TEST_F(DiscoveryTest, ReopeningALocatedCardSkipsTheSearch) {
  sim::SimulatedCard &card = AddCard(1);
  ASSERT_EQ(OpenCard(*lib_), ResOk);
  Handle first_command_pipe = state().PipeHandles[kCommandPipe];
  ClosePipes(*lib_);
  EXPECT_TRUE(state().CardFound);
  ExpectNoHandles();
  log_->lines.clear();

  ASSERT_EQ(OpenCard(*lib_), ResOk);
  EXPECT_NE(state().PipeHandles[kCommandPipe], first_command_pipe);
  const std::vector<std::string> expected = {"open " + card.path() + "\\PIPE00",
                                             "open " + card.path() + "\\PIPE01",
                                             "open " + card.path() + "\\PIPE02"};
  EXPECT_EQ(log_->Events(), expected);

  log_->lines.clear();
  EXPECT_EQ(OpenCard(*lib_), ResOk);  // already open: nothing happens
  EXPECT_TRUE(log_->Events().empty());
  ExpectInvariants();
}

TEST_F(DiscoveryTest, ClosingLeavesTheSlotsAloneWhenThePipesAreClosed) {
  AddCard(1);
  Handle foreign = reinterpret_cast<Handle>(uintptr_t{0x4321});
  state().PipeHandles[kStreamPipe] = foreign;

  ClosePipes(*lib_);

  EXPECT_EQ(state().PipeHandles[kStreamPipe], foreign);
  EXPECT_TRUE(log_->Events().empty());
  state().PipeHandles[kStreamPipe] = nullptr;
}

TEST_F(DiscoveryTest, CloseIfIdleKeepsThePipesOfARunningAcquisition) {
  sim::SimulatedCard &card = AddCard(2);
  ASSERT_EQ(OpenCard(*lib_), ResOk);
  state().Acquiring = true;

  CloseIfIdle(*lib_);
  EXPECT_TRUE(state().PipesOpen);
  EXPECT_EQ(card.open_handles(), 3);

  state().Acquiring = false;
  CloseIfIdle(*lib_);
  EXPECT_FALSE(state().PipesOpen);
  EXPECT_TRUE(state().CardFound);
  ExpectNoHandles();
}

// A platform that presents exactly the interfaces a test lists, for what no
// device bus produces: no device information set, paths of any length.
// Memory running out at any allocation while OpenCard searches for the card
// or opens its pipes, with the card to be searched for and with its path
// cached, with and without a trace: whatever was opened is closed again, the
// pipes count as closed, CardFound is as it was, and the answer is 11 (with
// a trace, an allocation for a trace line fails without failing the call).
// The next OpenCard works.
TEST_F(DiscoveryTest, OutOfMemoryInOpenCardClosesWhatItOpened) {
  sim::SimulatedCard &card = AddCard(2);
  for (bool traced : {false, true}) {
    host_->SetTrace(traced ? log_ : nullptr);
    for (bool located : {false, true}) {
      SCOPED_TRACE(::testing::Message() << (located ? "path cached" : "card searched for")
                                        << (traced ? ", traced" : ""));
      size_t most_handles_at_failure = 0;
      size_t n = 0;
      for (;; ++n) {
        state().CardFound = located;
        size_t handles_at_failure = 0;
        FailAllocation(n, [&] { handles_at_failure = host_->OpenHandleCount(); });
        ResultCode r = ResOk;
        try {
          r = OpenCard(*lib_);
        } catch (const std::bad_alloc &) {
          StopFailingAllocations();
          ADD_FAILURE() << "allocation " << n << ": OpenCard let std::bad_alloc out with "
                        << host_->OpenHandleCount() << " handles open";
          ClosePipes(*lib_);
          break;
        }
        if (!StopFailingAllocations()) {
          ASSERT_EQ(r, ResOk);
          ClosePipes(*lib_);
          break;
        }
        SCOPED_TRACE(::testing::Message() << "allocation " << n << " failed");
        most_handles_at_failure = std::max(most_handles_at_failure, handles_at_failure);
        if (r == ResOk && traced) {
          // A trace line that could not be made is left out: the call went on.
          EXPECT_TRUE(state().PipesOpen);
          ExpectInvariants();
          ClosePipes(*lib_);
          continue;
        }
        EXPECT_EQ(r, ResIoError);
        EXPECT_FALSE(state().PipesOpen);
        EXPECT_EQ(state().CardFound, located);
        for (Handle handle : state().PipeHandles) EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(host_->OpenHandleCount(), 0u);
        EXPECT_EQ(card.open_handles(), 0) << "the card still counts a handle open";
        if (HasFailure()) break;

        ASSERT_EQ(OpenCard(*lib_), ResOk) << "the next OpenCard";
        ClosePipes(*lib_);
      }
      // Among the points: after two pipes had opened.
      EXPECT_GE(most_handles_at_failure, 2u) << n << " allocations";
    }
  }
}

class ScriptedPlatform : public Platform {
 public:
  struct Interface {
    std::string path;
    bool openable = true;
  };

  bool has_set = true;
  std::vector<Interface> interfaces;
  std::vector<std::string> opened;  // every path CreateFile was asked for
  int enumerations = 0;
  int sets_closed = 0;

  DeviceSet OpenDeviceSet(const InterfaceClass &) override {
    return has_set ? reinterpret_cast<DeviceSet>(uintptr_t{0x5e7}) : nullptr;
  }
  bool EnumDeviceInterface(DeviceSet set, const InterfaceClass &, uint32_t index,
                           DeviceInterface *iface) override {
    // A search that never ends fails the test instead of hanging it.
    if (++enumerations > 1000) {
      ADD_FAILURE() << "the search does not end";
      return Fail(kErrorNoMoreItems);
    }
    if (set == nullptr) return Fail(kErrorInvalidHandle);
    if (index >= interfaces.size()) return Fail(kErrorNoMoreItems);
    iface->index = index;
    return true;
  }
  bool GetDeviceInterfacePath(DeviceSet, const DeviceInterface &iface,
                              std::string *path) override {
    *path = interfaces[iface.index].path;
    return true;
  }
  void CloseDeviceSet(DeviceSet) override { ++sets_closed; }

  // Opens an openable interface's path and its pipes.
  Handle CreateFile(const char *path, uint32_t) override {
    opened.push_back(path);
    std::string name = path;
    for (const Interface &iface : interfaces) {
      if (iface.openable && (name == iface.path || name.rfind(iface.path + "\\PIPE0", 0) == 0)) {
        Handle handle = reinterpret_cast<Handle>(next_handle_ += 4);
        open_.emplace(handle, name);
        return handle;
      }
    }
    Fail(kErrorFileNotFound);
    return nullptr;
  }
  bool CloseHandle(Handle handle) override {
    return open_.erase(handle) != 0 || Fail(kErrorInvalidHandle);
  }
  bool DeviceIoControl(Handle, uint32_t, const void *, uint32_t, void *, uint32_t,
                       uint32_t *) override {
    return Fail(kErrorInvalidFunction);
  }
  uint32_t LastError() const override { return last_error_; }
  uint32_t TickCount() override { return 0; }
  void Sleep(uint32_t) override {}
  Handle CreateMarker(const char *, bool *existed) override {
    *existed = false;
    return nullptr;
  }
  Handle GlobalAlloc(uint32_t, uint32_t) override { return nullptr; }
  void *GlobalLock(Handle) override { return nullptr; }
  Handle GlobalFree(Handle memory) override { return memory; }
  bool GetFileVersion(const char *, uint16_t *) override { return false; }

  size_t open_handles() const { return open_.size(); }

 private:
  static constexpr uint32_t kErrorInvalidFunction = 1;
  bool Fail(uint32_t error) {
    last_error_ = error;
    return false;
  }
  uint32_t last_error_ = 0;
  uintptr_t next_handle_ = 0x100;
  std::map<Handle, std::string> open_;
};

// A first-generation path of exactly `length` characters.
std::string PathOfLength(size_t length) {
  std::string path = std::string("\\\\?\\usb#") + kMatchFirstGeneration + "#";
  path.resize(length, 'x');
  return path;
}

TEST(DiscoveryScripted, NoDeviceInformationSetEndsTheSearch) {
  ScriptedPlatform platform;
  platform.has_set = false;
  Library lib(platform);

  EXPECT_FALSE(FindCardInterface(lib, ProfileOf(Generation::v1)));
  EXPECT_EQ(OpenCard(lib), ResNotConnected);

  EXPECT_EQ(platform.enumerations, 0);
  EXPECT_TRUE(platform.opened.empty());
  EXPECT_FALSE(lib.state.CardFound);
}

TEST(DiscoveryScripted, PathsTooLongForAPipeNameArePassedOver) {
  struct Case {
    size_t length;
    bool usable;
  };
  const Case cases[] = {{249, true}, {250, false}, {256, false}, {4000, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    ScriptedPlatform platform;
    platform.interfaces.push_back({PathOfLength(c.length)});
    auto lib = std::make_unique<Library>(platform);
    std::memset(lib->state.DevicePath, 'Q', kPathBufferSize);
    std::memset(lib->state.PipePath, 'Q', kPathBufferSize);
    const LibraryState before = lib->state;

    EXPECT_EQ(FindCardInterface(*lib, ProfileOf(Generation::v1)), c.usable);

    if (c.usable) {
      EXPECT_EQ(std::string(lib->state.DevicePath), platform.interfaces[0].path);
      ASSERT_EQ(OpenCard(*lib), ResOk);
      // The longest pipe path just fills PipePath: 249 + "\PIPE02" = 256.
      EXPECT_EQ(platform.opened.back(), platform.interfaces[0].path + "\\PIPE02");
      EXPECT_EQ(std::strlen(lib->state.PipePath), kPathBufferSize - 1);
      ClosePipes(*lib);
    } else {
      // Never copied, never opened: neither path buffer was written.
      EXPECT_TRUE(platform.opened.empty());
      EXPECT_EQ(std::memcmp(lib->state.DevicePath, before.DevicePath, kPathBufferSize), 0);
      EXPECT_EQ(std::memcmp(lib->state.PipePath, before.PipePath, kPathBufferSize), 0);
    }
    EXPECT_EQ(platform.sets_closed, c.usable ? 2 : 1);  // OpenCard searched again
    EXPECT_EQ(platform.open_handles(), 0u);
  }
}

TEST(DiscoveryScripted, ATooLongPathDoesNotHideTheCardBehindIt) {
  ScriptedPlatform platform;
  platform.interfaces.push_back({PathOfLength(300)});
  platform.interfaces.push_back({PathOfLength(60)});
  Library lib(platform);

  ASSERT_EQ(OpenCard(lib), ResOk);

  EXPECT_EQ(std::string(lib.state.DevicePath), platform.interfaces[1].path);
  EXPECT_EQ(platform.open_handles(), 3u);
  ClosePipes(lib);
  EXPECT_EQ(platform.open_handles(), 0u);
}

TEST(DiscoveryScripted, AnUnopenableMatchLeavesItsPathInDevicePath) {
  ScriptedPlatform platform;
  platform.interfaces.push_back({PathOfLength(40), false});
  Library lib(platform);

  EXPECT_EQ(OpenCard(lib), ResNotConnected);

  // Both searches read the detail and tried the probe; the path of the last
  // interface read stays behind, unused while CardFound is clear.
  EXPECT_EQ(platform.opened.size(), 2u);
  EXPECT_EQ(std::string(lib.state.DevicePath), platform.interfaces[0].path);
  EXPECT_FALSE(lib.state.CardFound);
}

}  // namespace
}  // namespace kvq
