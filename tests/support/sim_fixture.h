// A Library of its own on a simulated card and a virtual clock, for one test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/library.h"
#include "platform/clock.h"
#ifdef _WIN32
#include "platform/win32/win32_platform.h"
#else
#include "platform/posix/posix_platform.h"
#endif
#include "driver/device_host.h"
#include "sim/sim_bus.h"

namespace kvq::testing {

// The platform under the fixture: the POSIX one on Linux, the Windows one
// (cross-compiled tests under wine). Devices come from the simulated card
// on both.
#ifdef _WIN32
using TestPlatform = Win32Platform;
#else
using TestPlatform = PosixPlatform;
#endif

class SimTest : public ::testing::Test {
 protected:
  SimTest();
  ~SimTest() override;

  // Presents a card of the given generation (other settings default, free
  // pacing off: realtime against the virtual clock).
  sim::SimulatedCard &AddCard(int generation = 2);
  sim::SimulatedCard &AddCard(const sim::CardSettings &settings, std::string path = "");
  // Presents a card and locates it as a call that sends would, then closes
  // the pipes and empties the card's log: the state a client is in after
  // KVQUSB_InitCard.
  sim::SimulatedCard &AddLocatedCard(int generation);

  // A new library, platform and bus of no cards on a clock set back to its
  // start, as if the test began again (the marker place stays).
  void Restart();

  // Invariants every export keeps, and no handle leaked.
  void ExpectInvariants() const;

  VirtualClock clock_{1'000'000};
  std::shared_ptr<sim::SimBus> bus_;
  // The platform's device host, with bus_ on it.
  std::shared_ptr<driver::UsbDeviceHost> host_;
  std::string marker_dir_;  // a private directory, so tests never see each other
  std::unique_ptr<TestPlatform> platform_;
  std::unique_ptr<Library> lib_;
  LibraryState &state() { return lib_->state; }
};

// For tests of the card itself, below the library: its pipes opened straight
// through the platform, and the requests made by hand.
class SimCardTest : public SimTest {
 protected:
  ~SimCardTest() override;

  // Opens the device path's three pipes; false (with a test failure) if one
  // does not open.
  bool OpenPipes(const sim::SimulatedCard &card);
  void ClosePipes();

  // One request on PIPE00..PIPE02: 0 or the error, *returned the byte count.
  uint32_t Control(int pipe, uint32_t code, const void *in, uint32_t in_size, void *out,
                   uint32_t out_size, uint32_t *returned = nullptr);
  // IOCTL_WRITE_COMMAND with `packet`, then IOCTL_READ_REPLY: the reply's
  // bytes (empty when either request failed).
  std::vector<uint8_t> Exchange(const std::vector<uint8_t> &packet);
  // IOCTL_WRITE_COMMAND alone (CMD_START_STREAM answers nothing).
  uint32_t Write(const std::vector<uint8_t> &packet);
  // IOCTL_STREAM_BEGIN for buffers of `samples` words; *block as returned.
  uint32_t BeginStream(uint32_t samples, uint32_t packet_samples = 512,
                       StreamBlock *block = nullptr);
  uint32_t EndStream(StreamBlock *block);
  // IOCTL_READ_BUFFER (or IOCTL_READ_LAST_BUFFER) into *buffer, which is
  // resized to the stream's buffer size.
  uint32_t ReadBuffer(std::vector<uint8_t> *buffer, bool last = false,
                      uint32_t *returned = nullptr);

  Handle pipes_[3] = {};
  uint32_t buffer_bytes_ = 0;
};

// The 16-bit word `n` of a byte buffer.
uint16_t WordAt(const std::vector<uint8_t> &bytes, size_t n);

}  // namespace kvq::testing
