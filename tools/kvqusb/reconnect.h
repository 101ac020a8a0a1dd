// record --reconnect: a long unattended recording that goes on across an
// unplug. When the card goes away the recording waits for it to come back
// (the same path, or the same serial number wherever it is plugged in),
// programs it as before and starts again; the time it was away becomes a
// gap of that many frames in the metadata.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include "acquisition_setup.h"
#include "kvqusb.hpp"

namespace kvqtool {

// The card to wait for: the one --device or --serial chose, else the one
// with the serial number the card reported.
kvqusb::Choice ReconnectChoice(const kvqusb::Choice &chosen, uint32_t serial_number);

// A failed buffer request that means the card went away (not a card that
// refused something): 6 or 9 (removed), 1 (not there).
bool CardWentAway(const std::error_code &failure);

// Waits for the card `choice` names, polling, until it answers, a stop
// signal, or `timeout` seconds (none: no end); then programs it with
// `request` and checks that it runs as `expected` did. The card on success;
// nullopt with *error saying why not ("" for a stop signal).
std::optional<kvqusb::Card> WaitForCard(const kvqusb::Choice &choice,
                                        const AcquisitionRequest &request,
                                        const kvqusb::Parameters &expected,
                                        std::optional<double> timeout, std::string *error);

// The frames of `channel_rate` in the time between two instants: what the
// card would have sent while it was away.
uint64_t FramesBetween(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to, double channel_rate);

}  // namespace kvqtool
