// How the driver reads a stream on PIPE02: the size of its bulk transfers
// and how many it keeps waiting, planned from the stream (its rate, the card
// packet, the USB packet), never from the buffer length. Buffers are the
// driver's own business: the ring takes the data across buffer boundaries.
//
// - A transfer is whole USB packets and holds about kTransferMillis of the
//   stream, at most kMaxTransferBytes, at least one USB packet: a buffer is
//   handed out within about that time of its last sample's arrival (a
//   transfer completes only when it is full, or when a short packet ends
//   it).
// - Where a card packet is not whole USB packets, its last USB packet is
//   short and ends the transfer: each transfer then carries one card packet,
//   and the queue is counted in card packets.
// - Enough transfers wait that kTargetQueuedMillis of the stream are queued
//   (at least kMinQueuedMillis), within kMemoryBudgetBytes per card: usbfs
//   limits the URB memory of the whole machine together (usbfs_memory_mb,
//   16 MiB by default), shared with a second card and every other device.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/stream_parameters.h"

namespace kvq::driver {

inline constexpr double kTransferMillis = 10;
inline constexpr double kTargetQueuedMillis = 200;
inline constexpr double kMinQueuedMillis = 100;
inline constexpr uint32_t kMaxTransferBytes = 256 * 1024;
inline constexpr uint64_t kMemoryBudgetBytes = 4u << 20;
inline constexpr uint32_t kMinTransfers = 8;
inline constexpr uint32_t kMaxTransfers = 2048;
// After the machine ran out of URB memory, a stream goes on with this few
// transfers before it asks for smaller ones.
inline constexpr uint32_t kFewestTransfers = 2;

// What the plan is made from.
struct StreamShape {
  uint32_t usb_packet = 512;         // the stream endpoint's wMaxPacketSize
  uint32_t card_packet_bytes = 0;    // the StreamBlock's PacketSamples, in bytes
  double bytes_per_second = 0;       // what arrives on the pipe
};

struct StreamPlan {
  uint32_t transfer_bytes = 0;
  uint32_t transfers = 0;
  bool card_packet_ends_transfer = false;
  double transfer_millis = 0;  // of the stream one transfer takes (one card packet when
                               // card packets end transfers)
  double queued_millis() const { return transfer_millis * transfers; }
  uint64_t memory_bytes() const { return uint64_t{transfer_bytes} * transfers; }
};

// The bytes per second that arrive for a stream of a card of `profile` (null:
// not known) on a link of that speed: the programmed stream when the driver
// saw it programmed (for this card packet), else the fastest one the card
// can be programmed for; never more than the link carries.
double ArrivingBytesPerSecond(const CardProfile *profile, bool high_speed,
                              uint32_t card_packet_bytes,
                              const std::optional<StreamParameters> &programmed);

StreamPlan PlanStream(const StreamShape &shape);

// The plan to go on with after a submit failed for want of URB memory with
// `submitted` of the plan's transfers in flight: those, when there are
// enough of them; else as many transfers of half the size; nullopt when they
// cannot get smaller.
std::optional<StreamPlan> PlanAfterNoMemory(const StreamPlan &plan, uint32_t submitted,
                                            const StreamShape &shape);

}  // namespace kvq::driver
