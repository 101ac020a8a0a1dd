// A Library of its own on a simulated card and a virtual clock, for one test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/library.h"
#include "platform/clock.h"
#include "platform/posix/posix_platform.h"
#include "sim/sim_card.h"

namespace kvq::testing {

class SimTest : public ::testing::Test {
 protected:
  SimTest();
  ~SimTest() override;

  // Presents a card of the given generation (other settings default, free
  // pacing off: realtime against the virtual clock).
  sim::SimulatedCard &AddCard(int generation = 2);
  sim::SimulatedCard &AddCard(const sim::CardSettings &settings, std::string path = "");

  // Invariants every export keeps, and no handle leaked.
  void ExpectInvariants() const;

  VirtualClock clock_{1'000'000};
  std::shared_ptr<sim::SimBus> bus_;
  std::string marker_dir_;  // a private directory, so tests never see each other
  std::unique_ptr<PosixPlatform> platform_;
  std::unique_ptr<Library> lib_;
  LibraryState &state() { return lib_->state; }
};

}  // namespace kvq::testing
