// A stream's bytes on their way from the bus to the client, and the count of
// what arrived and what was lost.
//
// A completed transfer holds its bytes (a transfer's data stays valid until
// it is submitted again) until the buffers they belong to are handed out:
// the hand-out copies them straight from the transfer to the client, once.
// A request that waits for the buffer being filled has its bytes copied
// into its own memory as they come, and the transfers that brought them go
// again at once. When a transfer must go again before the client took its
// bytes, they move into the ring, a block of memory for the buffers kept
// (byte p of the stream at p % ring bytes).
//
// The ring keeps the newest `keep` complete buffers: when buffer k
// completes, whatever older nobody read is lost, counted, and reported once
// by the next request (ERROR 12).
//
// Not thread-safe: the driver calls it with its lock held.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "driver/usb_transport.h"

namespace kvq::driver {

struct TransferSlot;  // driver/stream_transfers.h

class StreamRing {
 public:
  // A new stream of buffers of `buffer_bytes` (even, nonzero), keeping
  // `keep` (at least 1) complete ones, with room for `transfers` held ones.
  // False when the memory cannot be had.
  bool Begin(uint32_t buffer_bytes, uint32_t keep, size_t transfers);
  // The stream ends: no transfer is held any longer, the memory goes.
  void End();

  // A completion's bytes, held in `slot` (`data` stays valid until the slot
  // is handed back through `freed`). Transfers whose bytes are all taken
  // (or lost) are appended to *freed.
  void Hold(TransferSlot *slot, const TransferData &data, std::vector<TransferSlot *> *freed);
  // Moves the oldest held transfer's bytes that may still be read into the
  // ring and returns that transfer; null when none is held.
  TransferSlot *Spill();

  // Whether a complete buffer waits to be handed out.
  bool HasComplete() const { return complete_ > next_read_; }
  // Buffer `index` (NextIndex() or NewestIndex()) into `out`; the transfers
  // it emptied are appended to *freed.
  void HandOut(uint64_t index, uint8_t *out, std::vector<TransferSlot *> *freed) {
    if (!(direct_ == out && index == direct_index_)) CopyArrived(index, out);
    direct_ = nullptr;
    next_read_ = index + 1;
    if (held_front_end_ <= next_read_ * buffer_bytes_) Release(freed);
  }
  uint64_t NextIndex() const { return next_read_; }
  uint64_t NewestIndex() const { return complete_ - 1; }

  // A request waits for the buffer being filled (no complete one waits):
  // what arrived of it goes into `out` now, the rest as it comes.
  void StartDirect(uint8_t *out, std::vector<TransferSlot *> *freed);
  bool direct() const { return direct_ != nullptr; }
  // The waiting request leaves without its buffer: what arrived of it goes
  // back into the ring, where the next request finds it.
  void LeaveDirect();

  // An overrun not yet reported: true once, then false.
  bool TakeOverrun() {
    bool overrun = overrun_unreported_;
    overrun_unreported_ = false;
    return overrun;
  }

  // Asks for the ring's own state and the oldest held transfer's record.
  void Prefetch() const {
    __builtin_prefetch(this);
    __builtin_prefetch(reinterpret_cast<const char *>(this) + 64);
    __builtin_prefetch(held_.data());
  }

  uint32_t buffer_bytes() const { return buffer_bytes_; }
  uint64_t received_bytes() const { return received_; }
  uint64_t lost_samples() const { return lost_samples_; }

 private:
  struct Held {
    TransferSlot *slot;
    const TransferData *bytes;
    uint64_t first;  // bytes [first, first + size) of the stream
    uint32_t size;
  };
  struct FreeMemory {
    void operator()(uint8_t *memory) const { std::free(memory); }
  };

  uint8_t *BufferInRing(uint64_t index) {
    return memory_.get() + (index % ring_buffers_) * size_t{buffer_bytes_};
  }
  // Where the bytes held in transfers begin: the ring has those before.
  uint64_t HeldFrom() const { return held_.empty() ? received_ : held_.front().first; }
  void Received(uint32_t size);
  void Release(std::vector<TransferSlot *> *freed);
  void FrontChanged();
  static void CopyOut(const Held &held, uint64_t from, uint32_t buffer_bytes, uint8_t *out);
  void CopyArrived(uint64_t index, uint8_t *out);

  uint32_t buffer_bytes_ = 0;
  uint32_t ring_buffers_ = 0;  // the buffers kept, and the one filling
  std::unique_ptr<uint8_t, FreeMemory> memory_;
  uint64_t received_ = 0;  // bytes received since the stream began
  // The same count as whole buffers, kept alongside so that no request
  // divides by the buffer size.
  uint64_t complete_ = 0;
  uint64_t next_read_ = 0;     // the oldest buffer not handed out
  uint64_t lost_samples_ = 0;  // overwritten before anybody read them
  bool overrun_unreported_ = false;
  // Held transfers, in stream order; where the oldest one's bytes end (none
  // held: never), so that a hand-out that frees none looks at none.
  std::vector<Held> held_;
  uint64_t held_front_end_ = UINT64_MAX;
  // A waiting request's own buffer, for buffer `direct_index_`.
  uint8_t *direct_ = nullptr;
  uint64_t direct_index_ = 0;
};

}  // namespace kvq::driver
