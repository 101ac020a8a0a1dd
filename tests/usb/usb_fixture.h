// What the USB tests share: an emulated bus made before the library is
// loaded (with KVQUSB_SIMULATE unset, so the library looks at the USB bus),
// a marker directory of the test's own, the counter check, and a child
// process that runs a program on the emulated bus.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "emulated_card.h"
#include "kvqusb_profile.hpp"
#include "loaded_library.h"

namespace kvq::usbtest {

// The two generations' product IDs.
inline constexpr uint16_t kV1 = kvqusb::kCardProfiles[0].product_id;
inline constexpr uint16_t kV2 = kvqusb::kCardProfiles[1].product_id;

// A record field by value: the record is packed, and a test macro would
// bind a reference to a field that may not be aligned.
template <typename T>
T Value(T field) {
  return field;
}

// In a child just forked to run a program on the emulated bus: its standard
// output and error into the files `out` and `err`, umockdev's preload for the
// program, and KVQUSB_SIMULATE unset. `asan_options` is what a program built
// with the address sanitizer is told (it must tolerate the preload).
inline void PrepareChild(const std::string &out, const std::string &err,
                         const char *asan_options) {
  int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(o, 1);
  dup2(e, 2);
  setenv("LD_PRELOAD", "libumockdev-preload.so.0", 1);
  setenv("ASAN_OPTIONS", asan_options, 1);
  unsetenv("KVQUSB_SIMULATE");
}

// The test's scratch directory and environment. A base class, so that the
// environment is set before the emulated bus starts its thread: a setenv
// while another thread reads the environment can crash that thread.
class UsbTestEnvironment {
 protected:
  UsbTestEnvironment() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvq-usb-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    scratch_ = pattern;
    setenv("KVQUSB_MARKER_DIR", scratch_.c_str(), 1);
    unsetenv("KVQUSB_SIMULATE");
  }
  ~UsbTestEnvironment() {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }

  const std::string &scratch() const { return scratch_; }

 private:
  std::string scratch_;
};

class UsbTest : public ::testing::Test, protected UsbTestEnvironment {
 protected:
  ~UsbTest() override {
    library_.reset();  // before the bus: the library's libusb ends first
  }

  // A card of the given product on `port`, on the counter signal, with a
  // FIFO of a real card's size unless a test needs another.
  EmulatedCard &Plug(uint16_t product, bool high_speed, int port, uint32_t serial = 1,
                     uint32_t fifo_bytes = sim::kDefaultFifoBytes) {
    CardModel model;
    model.product = product;
    model.high_speed = high_speed;
    model.port = port;
    model.fifo_bytes = fifo_bytes;
    model.settings.serial = serial;
    model.settings.signal = sim::Signal::kCounter;
    return bus_.Plug(model);
  }

  kvq::testing::LoadedLibrary &Load() {
    library_ = std::make_unique<kvq::testing::LoadedLibrary>(nullptr);
    return *library_;
  }
  kvq::testing::LoadedLibrary &lib() { return *library_; }

  // Polls `done` for up to `seconds` of real time.
  static bool Eventually(const std::function<bool()> &done, double seconds = 2.0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  EmulatedBus bus_;

 private:
  std::unique_ptr<kvq::testing::LoadedLibrary> library_;
};

// The counter signal (sample n of the stream is n mod 65536), checked
// buffer by buffer. A gap is allowed only where the driver said it
// overwrote buffers (12); its size is checked against the driver's count.
class CounterCheck {
 public:
  // Checks one buffer; false (with a test failure) at the first sample out
  // of order.
  bool Buffer(const int16_t *samples, uint32_t count, bool after_overrun) {
    uint16_t first = static_cast<uint16_t>(samples[0]);
    if (started_ && after_overrun) {
      gap_ += static_cast<uint16_t>(first - next_);
      next_ = first;
    }
    if (!started_) {
      next_ = first;
      started_ = true;
      EXPECT_EQ(first, 0) << "the stream begins with sample 0";
    }
    for (uint32_t i = 0; i < count; ++i) {
      if (static_cast<uint16_t>(samples[i]) != next_) {
        ADD_FAILURE() << "sample " << checked_ + i << " is " << static_cast<uint16_t>(samples[i])
                      << ", expected " << next_;
        return false;
      }
      ++next_;
    }
    checked_ += count;
    return true;
  }
  uint64_t checked() const { return checked_; }
  // What the overruns skipped, modulo 65536.
  uint16_t gap() const { return gap_; }

 private:
  bool started_ = false;
  uint16_t next_ = 0;
  uint16_t gap_ = 0;
  uint64_t checked_ = 0;
};

// Runs `body` with the calling thread's file-permission override dropped,
// so that a mode 000 node cannot be opened even by root (the test machine
// may run as root). Capabilities are per thread; they are restored after.
inline void WithoutPermissionOverride(const std::function<void()> &body) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved[2] = {};
  syscall(SYS_capget, &header, saved);
  __user_cap_data_struct reduced[2] = {saved[0], saved[1]};
  reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  syscall(SYS_capset, &header, reduced);
  body();
  syscall(SYS_capset, &header, saved);
}

}  // namespace kvq::usbtest
