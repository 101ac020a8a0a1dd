// The asynchronous transfers of a card's stream pipe: made to the stream's
// plan, kept on the bus, and reaped.
//
// The plan's transfers go on the bus when the stream begins. A completed
// transfer whose bytes the client has not taken yet stays out of the
// rotation (driver/stream_ring.h holds it); a free transfer, or a spare made
// when first needed, takes its place, so the bus's queue stays full while a
// client falls behind. With no spare to be had, the oldest held transfer's
// bytes move into the ring and that transfer goes again. At the stream's end
// every transfer in flight is cancelled and waited for; one the transport
// never gives back is kept, never freed under the transport's feet.
//
// Not thread-safe: the driver calls it with its lock held (completions take
// that lock themselves, or run inside the transport's Wait, which holds it).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/card_link.h"
#include "driver/stream_plan.h"
#include "driver/stream_ring.h"
#include "driver/usb_transport.h"

namespace kvq::driver {

class StreamTransfers;

// Told of each completion, with the driver's lock held.
class TransferSink {
 public:
  virtual ~TransferSink() = default;
  virtual void Completed(TransferSlot &slot, TransferStatus status, const TransferData &data) = 0;
};

// One asynchronous transfer on the stream pipe.
struct TransferSlot : public TransferListener {
  CardLink *link = nullptr;
  TransferSink *sink = nullptr;
  std::unique_ptr<AsyncInTransfer> transfer;
  bool in_flight = false;
  bool retired = false;  // out of the rotation: no memory to submit it again

  void TransferCompleted(AsyncInTransfer &, TransferStatus status,
                         const TransferData &data) override;
  // The waiter that holds the lock is the one to tell, and it is awake.
  void TransferCompletedInWait(AsyncInTransfer &, TransferStatus status,
                               const TransferData &data) override {
    sink->Completed(*this, status, data);
  }
};

class StreamTransfers {
 public:
  StreamTransfers(CardLink &link, uint8_t endpoint, TransferSink *sink)
      : link_(link), endpoint_(endpoint), sink_(sink) {}
  ~StreamTransfers();

  // What a submit that failed means for the stream.
  enum class Outcome { kGoing, kGone, kFailed };

  // Makes the plan's transfers (keeping those of the right size) and
  // submits them; the number in flight, with *error set when that is short
  // of the plan. `hold_bytes` is what the stream's ring keeps: spares are
  // allowed for that much.
  uint32_t Submit(const StreamPlan &plan, uint64_t hold_bytes, uint32_t *error);
  // The spares a stream of `plan` may make: enough to hold what its ring
  // keeps (`hold_bytes`), within the bounds.
  static uint32_t MaxSpares(const StreamPlan &plan, uint64_t hold_bytes);
  // The plan was cut to the `submitted` transfers in flight.
  void KeepSubmitted(uint32_t submitted);

  // Keeps the planned number in flight: submits free transfers, spares and,
  // when neither can be had, the oldest held transfer of `ring`.
  Outcome Refill(StreamRing &ring);
  bool Missing() const { return in_flight_ < active_ && !stopping_; }
  // A completed transfer whose bytes nobody holds, or that was freed.
  void Free(TransferSlot *slot) { idle_.push_back(slot); }
  std::vector<TransferSlot *> &freed() { return idle_; }
  // A completion came back: it is no longer in flight.
  void Returned(TransferSlot &slot) {
    slot.in_flight = false;
    --in_flight_;
  }

  // Cancels every transfer and waits (on the transport's clock, within a
  // bound) until all have come back. `lock` holds the driver's lock.
  void Reap(LinkLock &lock);
  // The stream ended: no transfer is free or held any longer.
  void Forget() { idle_.clear(); }
  // Destroys every transfer (none may be in flight).
  void Destroy() { slots_.clear(); }

  int in_flight() const { return in_flight_; }
  // The transfers kept in flight (the plan's, less those without memory).
  int active() const { return active_; }
  bool stopping() const { return stopping_; }

 private:
  TransferSlot *TakeFree(StreamRing &ring);
  std::unique_ptr<TransferSlot> NewSlot(uint32_t bytes);

  // What a buffer request reads first.
  int in_flight_ = 0;
  int active_ = 0;
  bool stopping_ = false;
  std::vector<TransferSlot *> idle_;  // not in flight, not held, not retired
  CardLink &link_;
  uint8_t endpoint_;
  TransferSink *sink_;
  std::vector<std::unique_ptr<TransferSlot>> slots_;
  uint32_t transfer_bytes_ = 0;
  uint32_t spares_ = 0;  // slots made beyond the plan while streaming
  uint32_t max_spares_ = 0;
};

}  // namespace kvq::driver
