/*
 * Sizes a stream's bulk transfers and decides how many stay queued, by arithmetic alone with no
 * state kept between calls. ArrivingBytesPerSecond estimates a rate that can fill StreamShape,
 * from which PlanStream fixes the transfer size first and the count second, since the count
 * depends on how long one transfer lasts. PlanAfterNoMemory shrinks an existing plan and needs the
 * shape that plan was made from.
 */
#include "driver/stream_plan.h"

#include <algorithm>
#include <cmath>

namespace kvq::driver {
namespace {

// What a bulk endpoint can carry: 19 packets of 64 bytes per 1 ms frame at
// full speed, 13 packets of 512 bytes per 125 µs microframe at high speed.
constexpr double kFullSpeedBytesPerSecond = 19.0 * 64 * 1000;
constexpr double kHighSpeedBytesPerSecond = 13.0 * 512 * 8000;

uint32_t RoundUp(uint32_t bytes, uint32_t unit) { return (bytes + unit - 1) / unit * unit; }

double MillisOf(double bytes, double bytes_per_second) { return bytes * 1000.0 / bytes_per_second; }

}  // namespace

double ArrivingBytesPerSecond(const CardProfile *profile, bool high_speed,
                              uint32_t card_packet_bytes,
                              const std::optional<StreamParameters> &programmed) {
  double words = 0;
  if (profile != nullptr) {
    words = MaxStreamWords(*profile);
  } else {
    for (const CardProfile &any : kCardProfiles) words = std::max(words, MaxStreamWords(any));
  }
  // Parameters programmed for another packet size do not describe this stream, so the maximum
  // found above stands.
  if (programmed && programmed->packet_bytes == card_packet_bytes) {
    words = programmed->words_per_second();
  }
  return std::min(2 * words, high_speed ? kHighSpeedBytesPerSecond : kFullSpeedBytesPerSecond);
}

StreamPlan PlanStream(const StreamShape &shape) {
  // The floors on these three values keep the divisions below from dividing by zero.
  const uint32_t usb = std::max<uint32_t>(shape.usb_packet, 1);
  const uint32_t card = std::max<uint32_t>(shape.card_packet_bytes, 2);
  const double rate = shape.bytes_per_second > 0 ? shape.bytes_per_second : 1;
  StreamPlan plan;
  plan.card_packet_ends_transfer = card % usb != 0;
  if (plan.card_packet_ends_transfer) {
    plan.transfer_bytes = RoundUp(card, usb);
    plan.transfer_millis = MillisOf(card, rate);
  } else {
    const double wanted = rate * kTransferMillis / 1000.0;
    const uint32_t most = kMaxTransferBytes / usb * usb;
    // Capped while still a double, so the cast stays in range. At 20,000,000 bytes/s and 512-byte
    // packets, 200,000 wanted bytes give 390 packets, 199,680 bytes.
    const auto packets = static_cast<uint32_t>(std::min<double>(wanted / usb, most / usb));
    plan.transfer_bytes = std::max<uint32_t>(packets, 1) * usb;
    plan.transfer_millis = MillisOf(plan.transfer_bytes, rate);
  }
  const double wanted = std::ceil(kTargetQueuedMillis / plan.transfer_millis);
  uint32_t count = static_cast<uint32_t>(std::clamp<double>(wanted, kMinTransfers, kMaxTransfers));
  const auto affordable = static_cast<uint32_t>(kMemoryBudgetBytes / plan.transfer_bytes);
  // The memory budget outranks kMinTransfers, but one transfer remains even if it alone exceeds
  // the budget. In the example above, 9.984 ms per transfer asks for 21, and 21 fit.
  plan.transfers = std::max<uint32_t>(std::min(count, affordable), 1);
  return plan;
}

std::optional<StreamPlan> PlanAfterNoMemory(const StreamPlan &plan, uint32_t submitted,
                                            const StreamShape &shape) {
  StreamPlan next = plan;
  if (submitted >= kFewestTransfers) {
    next.transfers = submitted;
    return next;
  }
  const uint32_t usb = std::max<uint32_t>(shape.usb_packet, 1);
  const uint32_t smallest = plan.card_packet_ends_transfer
                                ? RoundUp(std::max<uint32_t>(shape.card_packet_bytes, 2), usb)
                                : usb;
  // A plan whose card packets end transfers is already at this size, so it cannot be halved.
  if (plan.transfer_bytes <= smallest) return std::nullopt;
  next.transfer_bytes = std::max(smallest, plan.transfer_bytes / 2 / usb * usb);
  next.transfer_millis = plan.transfer_millis * next.transfer_bytes / plan.transfer_bytes;
  return next;
}

}  // namespace kvq::driver
