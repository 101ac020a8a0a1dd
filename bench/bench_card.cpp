/*
 * Builds the stack from the bottom up: a bus on the virtual clock, a host holding that bus, a
 * platform over both and a library over the platform. Program and Start then pass the same record_
 * through the setup calls in order, and Stop ends the run with that record.
 */
#include "bench_card.h"

#include "acquisition/acquisition.h"
#include "acquisition/optimal_parameters.h"
#include "acquisition/parameters.h"
#include "maintenance/identity.h"

namespace kvq::bench {

BenchCard::BenchCard(int generation, sim::Signal signal) : generation_(generation) {
  sim::CardSettings settings;
  settings.generation = generation;
  settings.signal = signal;
  settings.pace = sim::Pace::kFree;
  bus_ = std::make_shared<sim::SimBus>(clock_);
  bus_->AddCard(settings).EnableLog(false);
  host_ = std::make_shared<driver::UsbDeviceHost>();
  host_->AddBus(bus_);
  platform_ = std::make_unique<PosixPlatform>(clock_, host_, "/tmp");
  lib_ = std::make_unique<Library>(*platform_);
}

ResultCode BenchCard::Program(uint32_t buffer_length) {
  if (ResultCode r = InitCard(*lib_, &record_); r != ResOk) return r;
  record_.SamplingFrequency = 100000;
  record_.FrameLength = 2;
  if (ResultCode r = SetOptimalAcqParameters(*lib_, &record_); r != ResOk) return r;
  // Must follow the optimal set, which fills in its own length, and precede SetParameters, which
  // programs the card.
  if (generation_ == 2 && buffer_length != 0) record_.BufferLength = buffer_length;
  return SetParameters(*lib_, &record_);
}

ResultCode BenchCard::Start(uint32_t buffer_length) {
  if (ResultCode r = Program(buffer_length); r != ResOk) return r;
  return StartAcquisition(*lib_, &record_);
}

ResultCode BenchCard::Stop() { return StopAcquisition(*lib_, &record_); }

}  // namespace kvq::bench
