// The parameter options shared by `params` and `record`, and how they become
// the card's programmed parameter set.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>

#include "kvqusb.hpp"

namespace kvqtool {

struct AcquisitionRequest {
  std::optional<double> rate;            // requested sampling frequency, Hz, all channels
  std::optional<double> channel_rate;    // or the rate of each channel, Hz
  bool exact_rate = false;               // refuse a rate the card misses by more than 0.01 %
  std::optional<uint64_t> frame;         // samples per frame (channels)
  std::optional<uint64_t> packet;        // samples per USB packet
  std::optional<uint64_t> buffer;        // samples per buffer
  std::optional<uint64_t> stream_flags;  // second generation only
};

// --rate (or --channel-rate), --exact-rate, --frame, --packet, --buffer,
// --stream-flags. Values that no card
// of either generation accepts are refused while parsing, before the card is
// touched; the rest is for the card to judge.
void AddAcquisitionOptions(CLI::App &command, AcquisitionRequest *request);

// Programs the card with its optimal set for the request, with what the
// request gives replaced (the card checks it); the rate asked for becomes
// the card's rate nearest it, with a warning when that is more than 0.01 %
// away (an error with --exact-rate). Returns kExitOk or the exit status to
// end with.
int ProgramCard(const AcquisitionRequest &request, kvqusb::Card *card);

}  // namespace kvqtool
