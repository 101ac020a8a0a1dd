#include "driver/stream_transfers.h"

#include <algorithm>
#include <new>

#include "protocol/system_errors.h"

namespace kvq::driver {
namespace {

// Spares stand in on the bus for held transfers within this much memory per
// stream and this many; beyond that the ring takes the held bytes.
constexpr uint64_t kMaxSpareBytes = 4u << 20;
constexpr uint32_t kMaxSpares = 256;
// Cancelled transfers are reaped within this time; a transport that keeps
// one longer is broken, and the driver keeps that transfer rather than free
// it under the transport's feet.
constexpr uint64_t kReapWaitMicros = 5'000'000;

}  // namespace

void TransferSlot::TransferCompleted(AsyncInTransfer &, TransferStatus status,
                                     const TransferData &data) {
  std::lock_guard<LinkMutex> hold(link->mu);
  sink->Completed(*this, status, data);
  link->wake.notify_all();
}

StreamTransfers::~StreamTransfers() = default;

uint32_t StreamTransfers::MaxSpares(const StreamPlan &plan, uint64_t hold_bytes) {
  return static_cast<uint32_t>(std::min<uint64_t>(
      {(hold_bytes + plan.transfer_bytes - 1) / plan.transfer_bytes + 1,
       std::max<uint64_t>(kMaxSpareBytes / plan.transfer_bytes, 2), kMaxSpares}));
}

std::unique_ptr<TransferSlot> StreamTransfers::NewSlot(uint32_t bytes) {
  auto slot = std::make_unique<TransferSlot>();
  slot->link = &link_;
  slot->sink = sink_;
  slot->transfer = link_.transport().AllocateInTransfer(endpoint_, bytes, slot.get());
  if (!slot->transfer) return nullptr;
  return slot;
}

uint32_t StreamTransfers::Submit(const StreamPlan &plan, uint64_t hold_bytes, uint32_t *error) {
  if (!slots_.empty() && slots_.front()->transfer->length() != plan.transfer_bytes) {
    slots_.clear();  // none is in flight: the last stream was reaped
  }
  if (slots_.size() > plan.transfers) slots_.resize(plan.transfers);
  transfer_bytes_ = plan.transfer_bytes;
  // The spares of this stream, made only when a client falls behind by more
  // than one transfer.
  spares_ = 0;
  max_spares_ = MaxSpares(plan, hold_bytes);
  const size_t pool = size_t{plan.transfers} + max_spares_;
  slots_.reserve(pool);
  idle_.clear();
  idle_.reserve(pool);
  while (slots_.size() < plan.transfers) {
    std::unique_ptr<TransferSlot> slot = NewSlot(plan.transfer_bytes);
    if (!slot) {
      *error = kErrorNotEnoughMemory;
      return 0;
    }
    slots_.push_back(std::move(slot));
  }
  uint32_t submitted = 0;
  for (auto &slot : slots_) {
    slot->retired = false;
    TransferStatus status = slot->transfer->Submit();
    if (status != TransferStatus::kCompleted) {
      if (status == TransferStatus::kNoDevice) link_.gone = true;
      *error = status == TransferStatus::kNoMemory ? kErrorNotEnoughMemory
               : link_.gone                        ? kErrorDeviceNotConnected
                                                   : kErrorIoDevice;
      return submitted;
    }
    slot->in_flight = true;
    ++in_flight_;
    ++submitted;
  }
  active_ = static_cast<int>(submitted);
  return submitted;
}

void StreamTransfers::KeepSubmitted(uint32_t submitted) {
  slots_.resize(submitted);
  active_ = static_cast<int>(submitted);
}

TransferSlot *StreamTransfers::TakeFree(StreamRing &ring) {
  if (!idle_.empty()) {
    TransferSlot *slot = idle_.back();
    idle_.pop_back();
    return slot;
  }
  if (spares_ < max_spares_) {
    std::unique_ptr<TransferSlot> slot;
    try {
      slot = NewSlot(transfer_bytes_);
    } catch (const std::bad_alloc &) {
      slot.reset();
    }
    if (slot) {
      ++spares_;
      slots_.push_back(std::move(slot));  // room reserved when the stream began
      return slots_.back().get();
    }
    max_spares_ = spares_;  // no memory for more: the ring takes the rest
  }
  return ring.Spill();
}

StreamTransfers::Outcome StreamTransfers::Refill(StreamRing &ring) {
  while (Missing()) {
    TransferSlot *slot = TakeFree(ring);
    if (slot == nullptr) return Outcome::kGoing;
    TransferStatus submitted = slot->transfer->Submit();
    if (submitted == TransferStatus::kCompleted) {
      slot->in_flight = true;
      ++in_flight_;
    } else if (submitted == TransferStatus::kNoDevice) {
      idle_.push_back(slot);
      return Outcome::kGone;
    } else if (submitted == TransferStatus::kNoMemory && in_flight_ > 0) {
      // Another device took the machine's URB memory: go on with fewer
      // transfers rather than end the stream.
      slot->retired = true;
      --active_;
    } else {
      idle_.push_back(slot);
      return Outcome::kFailed;
    }
  }
  return Outcome::kGoing;
}

void StreamTransfers::Reap(LinkLock &lock) {
  stopping_ = true;
  for (auto &slot : slots_) {
    if (slot->in_flight) slot->transfer->Cancel();
  }
  UsbTransport &transport = link_.transport();
  uint64_t deadline = transport.clock().NowMicros() + kReapWaitMicros;
  while (in_flight_ > 0 && transport.clock().NowMicros() < deadline) {
    transport.Wait(lock, link_.wake, deadline);
  }
  stopping_ = false;
}

}  // namespace kvq::driver
