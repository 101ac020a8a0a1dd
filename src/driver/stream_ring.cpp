#include "driver/stream_ring.h"

#include <algorithm>
#include <cstring>

namespace kvq::driver {

bool StreamRing::Begin(uint32_t buffer_bytes, uint32_t keep, size_t transfers) {
  End();
  buffer_bytes_ = buffer_bytes;
  ring_buffers_ = keep + 1;
  const size_t ring_bytes = size_t{ring_buffers_} * buffer_bytes_;
  memory_.reset(static_cast<uint8_t *>(std::malloc(ring_bytes)));
  if (!memory_) return false;
  // Touched now, so that the memory a stream takes is all taken at its
  // start and stays flat while it runs.
  std::memset(memory_.get(), 0, ring_bytes);
  held_.reserve(transfers);
  received_ = complete_ = next_read_ = lost_samples_ = 0;
  overrun_unreported_ = false;
  return true;
}

void StreamRing::End() {
  held_.clear();
  FrontChanged();
  direct_ = nullptr;
  memory_.reset();
}

void StreamRing::FrontChanged() {
  held_front_end_ = held_.empty() ? UINT64_MAX : held_.front().first + held_.front().size;
}

void StreamRing::Received(uint32_t size) {
  received_ += size;
  complete_ = received_ / buffer_bytes_;
  const uint64_t keep = ring_buffers_ - 1;
  if (complete_ > keep && next_read_ < complete_ - keep) {
    lost_samples_ += (complete_ - keep - next_read_) * (buffer_bytes_ / 2);
    next_read_ = complete_ - keep;
    overrun_unreported_ = true;
  }
}

// Held transfers whose bytes are all handed out (or lost, or in the waiting
// request's buffer) are free to go again.
void StreamRing::Release(std::vector<TransferSlot *> *freed) {
  const uint64_t done =
      std::max(next_read_, direct_ != nullptr ? direct_index_ + 1 : 0) * buffer_bytes_;
  size_t n = 0;
  while (n < held_.size() && held_[n].first + held_[n].size <= done) {
    freed->push_back(held_[n].slot);
    ++n;
  }
  if (n == 0) return;
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
  FrontChanged();
}

void StreamRing::Hold(TransferSlot *slot, const TransferData &data,
                      std::vector<TransferSlot *> *freed) {
  held_.push_back(Held{slot, &data, received_, data.size()});  // room reserved at the start
  if (held_.size() == 1) FrontChanged();
  Received(data.size());
  if (direct_ != nullptr && direct_index_ >= next_read_) {
    CopyOut(held_.back(), direct_index_ * buffer_bytes_, buffer_bytes_, direct_);
  }
  Release(freed);
}

TransferSlot *StreamRing::Spill() {
  if (held_.empty()) return nullptr;
  const Held held = held_.front();
  held_.erase(held_.begin());
  FrontChanged();
  const uint64_t ring_bytes = uint64_t{ring_buffers_} * buffer_bytes_;
  uint64_t from = std::max(held.first, next_read_ * buffer_bytes_);
  const uint64_t to = held.first + held.size;
  while (from < to) {
    const uint64_t at = from % ring_bytes;
    const auto n = static_cast<uint32_t>(std::min(to - from, ring_bytes - at));
    held.bytes->CopyTo(memory_.get() + at, static_cast<uint32_t>(from - held.first), n);
    from += n;
  }
  return held.slot;
}

// What `held` has of the buffer that starts at stream byte `from`, into
// `out` (the buffer's first byte).
void StreamRing::CopyOut(const Held &held, uint64_t from, uint32_t buffer_bytes, uint8_t *out) {
  const uint64_t lo = std::max(held.first, from);
  const uint64_t hi = std::min(held.first + held.size, from + buffer_bytes);
  if (lo < hi) {
    held.bytes->CopyTo(out + (lo - from), static_cast<uint32_t>(lo - held.first),
                       static_cast<uint32_t>(hi - lo));
  }
}

// What has arrived of buffer `index`: the part before the held transfers
// from the ring, the rest straight from the transfers that received it.
void StreamRing::CopyArrived(uint64_t index, uint8_t *out) {
  const uint64_t from = index * buffer_bytes_;
  // Usually one transfer holds all of it.
  if (!held_.empty()) {
    const Held &front = held_.front();
    if (front.first <= from && from + buffer_bytes_ <= front.first + front.size) {
      front.bytes->CopyTo(out, static_cast<uint32_t>(from - front.first), buffer_bytes_);
      return;
    }
  }
  const uint64_t to = std::min(from + buffer_bytes_, received_);
  const uint64_t in_ring = std::min(HeldFrom(), to);
  if (in_ring > from) std::memcpy(out, BufferInRing(index), static_cast<size_t>(in_ring - from));
  for (const Held &held : held_) {
    if (held.first >= to) break;
    CopyOut(held, from, buffer_bytes_, out);
  }
}

void StreamRing::StartDirect(uint8_t *out, std::vector<TransferSlot *> *freed) {
  direct_ = out;
  direct_index_ = complete_;
  CopyArrived(direct_index_, out);
  // Every held transfer ends within this buffer: all of them are free now.
  Release(freed);
}

void StreamRing::LeaveDirect() {
  if (direct_ == nullptr) return;
  const uint64_t from = direct_index_ * buffer_bytes_;
  if (direct_index_ >= next_read_ && received_ > from) {
    const uint64_t have = std::min<uint64_t>(received_ - from, buffer_bytes_);
    std::memcpy(BufferInRing(direct_index_), direct_, static_cast<size_t>(have));
  }
  direct_ = nullptr;
}

}  // namespace kvq::driver
