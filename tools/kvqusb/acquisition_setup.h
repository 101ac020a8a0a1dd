// The parameter options shared by `params` and `record`, and how they become
// the card's programmed parameter set.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>

#include "kvqusb.h"

namespace kvqtool {

struct AcquisitionRequest {
  std::optional<double> rate;            // requested sampling frequency, Hz
  std::optional<uint64_t> frame;         // samples per frame (channels)
  std::optional<uint64_t> packet;        // samples per USB packet
  std::optional<uint64_t> buffer;        // samples per buffer
  std::optional<uint64_t> stream_flags;  // second generation only
};

// --rate, --frame, --packet, --buffer, --stream-flags. Values that no card
// of either generation accepts are refused while parsing, before the card is
// touched; the rest is for the card to judge.
void AddAcquisitionOptions(CLI::App &command, AcquisitionRequest *request);

// Fills the record's parameter fields with the card's optimal set for the
// request, replaces what the request gives, and has KVQUSB_SetParameters
// check and program them. Returns kExitOk or the exit status to end with.
int ProgramCard(const AcquisitionRequest &request, CardRecord *card);

}  // namespace kvqtool
