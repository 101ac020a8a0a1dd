// A Library of its own on a simulated card for the benchmarks: free-running
// (every buffer request is served at once), with the card's request log off,
// on a virtual clock so that the start's ready wait and sleeps cost no real
// time and every figure is the library's and the simulated driver's work.
#pragma once

#include <memory>

#include "core/library.h"
#include "platform/clock.h"
#include "platform/posix/posix_platform.h"
#include "driver/device_host.h"
#include "sim/sim_bus.h"

namespace kvq::bench {

class BenchCard {
 public:
  explicit BenchCard(int generation = 2, sim::Signal signal = sim::Signal::kSine);
  BenchCard(const BenchCard &) = delete;
  BenchCard &operator=(const BenchCard &) = delete;

  Library &lib() { return *lib_; }
  Platform &platform() { return *platform_; }
  CardRecord &record() { return record_; }

  // InitCard, then the generation's optimal set (the second generation's
  // with `buffer_length` instead of its own), programmed with SetParameters.
  // Returns the first nonzero answer.
  ResultCode Program(uint32_t buffer_length = 0);
  // Program, then StartAcquisition.
  ResultCode Start(uint32_t buffer_length = 0);
  ResultCode Stop();

 private:
  VirtualClock clock_{1'000'000};
  std::shared_ptr<sim::SimBus> bus_;
  std::shared_ptr<driver::UsbDeviceHost> host_;
  std::unique_ptr<PosixPlatform> platform_;
  std::unique_ptr<Library> lib_;
  CardRecord record_{};
  int generation_;
};

}  // namespace kvq::bench
