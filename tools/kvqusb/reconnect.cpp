/*
 * Works out whether a failed request means the card is gone, polls until it can be opened again,
 * and turns the time away into a number of frames. WaitForCard opens the card by a choice such as
 * ReconnectChoice makes, programs it with the recording's request and accepts it only when it
 * reports the same parameters as before. An absent card is tried again; other failures end the
 * wait with a message.
 */
#include "reconnect.h"

#include <fmt/format.h>

#include <cmath>
#include <thread>

#include "stop_signal.h"

namespace kvqtool {
namespace {

// How often a card that went away is looked for: a replug takes the system
// about a second; looking is one search of the bus.
constexpr std::chrono::milliseconds kPoll{250};

// Rates are compared exactly and sizes must match, because the caller goes on with the buffer and
// the writer made for the first run.
bool SameRun(const kvqusb::Parameters &a, const kvqusb::Parameters &b) {
  return a.generation == b.generation && a.actual_frequency == b.actual_frequency &&
         a.frame_length == b.frame_length && a.buffer_length == b.buffer_length &&
         a.packet_size == b.packet_size && a.stream_flags == b.stream_flags;
}

}  // namespace

kvqusb::Choice ReconnectChoice(const kvqusb::Choice &chosen, uint32_t serial_number) {
  if (!chosen.any()) return chosen;
  return kvqusb::Choice{"", serial_number};
}

bool CardWentAway(const std::error_code &failure) {
  // Error numbers mean something only within their category: a system error of value 1 would
  // otherwise pass for ResNotConnected.
  if (!failure || &failure.category() != &kvqusb::category()) return false;
  const int code = failure.value();
  return code == ResCardRemoved || code == ResCardRemovedAlt || code == ResNotConnected;
}

std::optional<kvqusb::Card> WaitForCard(const kvqusb::Choice &choice,
                                        const AcquisitionRequest &request,
                                        const kvqusb::Parameters &expected,
                                        std::optional<double> timeout, std::string *error) {
  error->clear();
  const auto began = std::chrono::steady_clock::now();
  for (;;) {
    if (StopRequested()) return std::nullopt;
    std::error_code ec;
    kvqusb::Card card = kvqusb::Card::open(choice, ec);
    if (!ec) {
      if (ProgramCard(request, &card) != 0) {
        *error = "the card came back but would not take the recording's parameters";
        return std::nullopt;
      }
      if (!SameRun(card.parameters(), expected)) {
        *error = "the card came back with other parameters than the recording's";
        return std::nullopt;
      }
      return card;
    }
    // Only a card that is not there yet is waited for.
    if (ec != kvqusb::errc::not_connected && ec != kvqusb::errc::card_removed) {
      *error = "the card came back but failed: " + kvqusb::describe(ec);
      return std::nullopt;
    }
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - began;
    // Tested after an attempt, so even the shortest timeout gives the card one try.
    if (timeout && waited.count() >= *timeout) {
      *error = fmt::format("the card did not come back within {} s", *timeout);
      return std::nullopt;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

uint64_t FramesBetween(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to, double channel_rate) {
  const std::chrono::duration<double> away = to - from;
  // Written as negations so that NaN gives 0 too; 2.5 s at 48000 Hz gives 120000.
  if (!(away.count() > 0) || !(channel_rate > 0)) return 0;
  return static_cast<uint64_t>(std::llround(away.count() * channel_rate));
}

}  // namespace kvqtool
