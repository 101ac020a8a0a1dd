#include "card_stream.h"

#include <SoapySDR/Constants.h>
#include <SoapySDR/Errors.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <time.h>

namespace kvqsoapy {
namespace {

// A readStream's deadline: the coarse monotonic clock (a few milliseconds'
// resolution, a fraction of a precise reading's cost) is enough for it.
double CoarseNow() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Resynchronisation after an overrun gives up after this many overruns in a
// row (the client reads far too slowly for the stream).
constexpr int kResyncAttempts = 8;

}  // namespace

void CardStream::Activate(const kvqusb::Card &card, std::error_code &ec) {
  std::lock_guard<std::mutex> hold(mu_);
  run_ = kvqusb::Acquisition(card, ec);
  if (ec) return;
  const kvqusb::Parameters p = run_.parameters();
  buffer_length_ = p.buffer_length;
  frames_per_buffer_ = p.frame_length == 0 ? 0 : p.buffer_length / p.frame_length;
  channel_rate_ = p.channel_rate();
  const double stream_rate = p.stream_rate();
  loop_.emplace(buffer_length_, stream_rate);
  dropped_buffers_ = 0;
  lost_samples_ = 0;
  overflow_unreported_ = false;
  failed_ = false;
  error_.clear();
  current_ = nullptr;
  blocks_.clear();
  blocks_.resize(direct_access() ? kDirectBuffers : 1);
  for (Block &b : blocks_) {
    b.buffer = kvqusb::SampleBuffer(p, ec);
    if (ec) {
      std::error_code ignored;
      run_.stop(ignored);
      blocks_.clear();
      return;
    }
  }
  active_ = true;
}

kvqusb::Counters CardStream::Deactivate(std::error_code &ec) {
  // A reader sees this between two fetches and lets go of the lock.
  active_ = false;
  std::lock_guard<std::mutex> hold(mu_);
  current_ = nullptr;
  for (Block &b : blocks_) b.frames = b.consumed = 0;
  return run_.stop(ec);
}

int CardStream::Fail(const std::error_code &ec) {
  failed_ = true;
  error_ = ec.message() + " (code " + std::to_string(ec.value()) + ")";
  return SOAPY_SDR_STREAM_ERROR;
}

long long CardStream::TimeOf(const Block &block) const {
  return FrameTimeNs(block.index * frames_per_buffer_ + block.consumed, channel_rate_);
}

CardStream::Block *CardStream::FreeBlock() {
  for (Block &b : blocks_) {
    if (!b.held && &b != current_) return &b;
  }
  if (current_ != nullptr && !current_->held && current_->consumed >= current_->frames) {
    return current_;
  }
  return nullptr;
}

uint64_t CardStream::Produced() const {
  const kvqusb::FetchCounts &c = loop_->counts();
  return c.buffers + (buffer_length_ == 0 ? 0 : c.lost_samples / buffer_length_);
}

CardStream::Outcome CardStream::Fetch(std::span<int16_t> into, double deadline,
                                      uint64_t *index) {
  while (true) {
    std::error_code ec;
    const double began = loop_->now();
    const kvqusb::Fetch got = loop_->take(run_.next(into, ec), began, ec);
    switch (got) {
      case kvqusb::Fetch::filled:
        *index = Produced() - 1;
        return Outcome::kFilled;
      case kvqusb::Fetch::not_ready:
        if (CoarseNow() >= deadline || !active_) return Outcome::kTimeout;
        continue;
      case kvqusb::Fetch::overwritten:
        return Resync();
      case kvqusb::Fetch::failed:
        // A request that failed, or a card that stalled past the loop's limit.
        Fail(ec);
        return Outcome::kError;
    }
  }
}

CardStream::Outcome CardStream::FetchBlock(Block &block, double deadline) {
  uint64_t index = 0;
  const Outcome outcome = Fetch(block.buffer.samples(), deadline, &index);
  if (outcome == Outcome::kFilled) {
    block.index = index;
    block.consumed = 0;
    block.frames = frames_per_buffer_;
  } else if (&block != current_) {
    block.frames = block.consumed = 0;
  }
  return outcome;
}

// After an overrun: the newest complete buffer drops what the ring still
// holds, and the buffer after it is waited for: handed out as it completes,
// at the card's live edge, where the fetch loop sizes the gap from the
// stream's clock. That buffer becomes the current block, read after the
// overflow is reported.
CardStream::Outcome CardStream::Resync() {
  if (current_ != nullptr) current_->frames = current_->consumed = 0;
  Block *block = FreeBlock();
  if (block == nullptr) {
    Fail(make_error_code(kvqusb::errc::buffer_overwritten));
    return Outcome::kError;
  }
  const uint64_t lost_before = loop_->counts().lost_samples;
  for (int attempt = 0; attempt < kResyncAttempts; ++attempt) {
    std::error_code ec;
    double began = loop_->now();
    kvqusb::Fetch got = loop_->take(run_.newest(block->buffer, ec), began, ec);
    if (got == kvqusb::Fetch::failed) {
      Fail(ec);
      return Outcome::kError;
    }
    if (got == kvqusb::Fetch::filled) ++dropped_buffers_;
    do {
      began = loop_->now();
      got = loop_->take(run_.next(block->buffer, ec), began, ec);
    } while (got == kvqusb::Fetch::not_ready);
    if (got == kvqusb::Fetch::failed) {
      Fail(ec);
      return Outcome::kError;
    }
    if (got == kvqusb::Fetch::overwritten) continue;
    if (loop_->counts().lost_samples == lost_before) {
      // Not waited for (it completed before it was asked for): the gap is
      // not sized yet. Dropped too; the next one will be.
      ++dropped_buffers_;
      continue;
    }
    lost_samples_ = loop_->counts().lost_samples + dropped_buffers_ * buffer_length_;
    block->index = Produced() - 1;
    block->consumed = 0;
    block->frames = frames_per_buffer_;
    current_ = block;
    return Outcome::kOverflow;
  }
  Fail(make_error_code(kvqusb::errc::buffer_overwritten));
  return Outcome::kError;
}

int CardStream::Inactive(long timeout_us) {
  std::this_thread::sleep_for(std::chrono::microseconds(std::max(timeout_us, 0L)));
  return SOAPY_SDR_TIMEOUT;
}

int CardStream::Read(void *const *outputs, size_t count, int &flags, long long &time_ns,
                     long timeout_us) {
  flags = 0;
  if (!active_) return Inactive(timeout_us);
  std::unique_lock<std::mutex> hold(mu_);
  if (!run_.running()) {
    if (failed_) return SOAPY_SDR_STREAM_ERROR;
    hold.unlock();
    return Inactive(timeout_us);
  }
  if (overflow_unreported_) {
    overflow_unreported_ = false;
    return SOAPY_SDR_OVERFLOW;
  }
  const double deadline = CoarseNow() + static_cast<double>(std::max(timeout_us, 0L)) * 1e-6;
  size_t produced = 0;
  while (produced < count) {
    if (current_ != nullptr && !current_->held && current_->consumed < current_->frames) {
      Block &b = *current_;
      const size_t n = std::min(b.frames - b.consumed, count - produced);
      if (produced == 0) time_ns = TimeOf(b);
      ConvertFrames(layout_, b.buffer.data() + b.consumed * layout_.frame_length, n, outputs,
                    produced);
      b.consumed += n;
      produced += n;
      continue;
    }
    if (!active_) {
      // Deactivated meanwhile: what came so far, or nothing.
      if (produced > 0) break;
      return SOAPY_SDR_TIMEOUT;
    }
    Outcome outcome;
    if (layout_.as_delivered() && count - produced >= frames_per_buffer_) {
      // A whole buffer that the caller takes as the card delivers it goes
      // straight into the caller's memory: the library's copy is the only one.
      auto *into = static_cast<int16_t *>(outputs[0]) + produced * layout_.frame_length;
      uint64_t index = 0;
      outcome = Fetch({into, buffer_length_}, deadline, &index);
      if (outcome == Outcome::kFilled) {
        if (produced == 0) time_ns = FrameTimeNs(index * frames_per_buffer_, channel_rate_);
        produced += frames_per_buffer_;
        continue;
      }
    } else {
      Block *next = FreeBlock();
      if (next == nullptr) {
        error_ = "every buffer is held by direct access: release one";
        return produced > 0 ? static_cast<int>(produced) : SOAPY_SDR_STREAM_ERROR;
      }
      current_ = next;
      outcome = FetchBlock(*next, deadline);
    }
    switch (outcome) {
      case Outcome::kFilled:
        continue;
      case Outcome::kTimeout:
        if (produced > 0) break;
        return SOAPY_SDR_TIMEOUT;
      case Outcome::kOverflow:
        // The block holds the first buffer after the loss; its time is
        // reported with it, after the overflow.
        if (produced > 0) {
          overflow_unreported_ = true;
          break;
        }
        return SOAPY_SDR_OVERFLOW;
      case Outcome::kError:
        if (produced > 0) break;
        return SOAPY_SDR_STREAM_ERROR;
    }
    break;
  }
  flags = SOAPY_SDR_HAS_TIME;
  return static_cast<int>(produced);
}

int CardStream::Acquire(size_t &handle, const void **outputs, int &flags, long long &time_ns,
                        long timeout_us) {
  flags = 0;
  if (!direct_access()) return SOAPY_SDR_NOT_SUPPORTED;
  if (!active_) return Inactive(timeout_us);
  std::unique_lock<std::mutex> hold(mu_);
  if (!run_.running()) {
    if (failed_) return SOAPY_SDR_STREAM_ERROR;
    hold.unlock();
    return Inactive(timeout_us);
  }
  if (overflow_unreported_) {
    overflow_unreported_ = false;
    return SOAPY_SDR_OVERFLOW;
  }
  Block *b = nullptr;
  if (current_ != nullptr && !current_->held && current_->consumed < current_->frames) {
    b = current_;  // what readStream, or the resynchronisation, left
  } else {
    b = FreeBlock();
    if (b == nullptr) {
      error_ = "every direct-access buffer is held: release one";
      return SOAPY_SDR_STREAM_ERROR;
    }
    current_ = b;
    const double deadline = CoarseNow() + static_cast<double>(std::max(timeout_us, 0L)) * 1e-6;
    switch (FetchBlock(*b, deadline)) {
      case Outcome::kFilled:
        break;
      case Outcome::kTimeout:
        b->frames = b->consumed = 0;
        return SOAPY_SDR_TIMEOUT;
      case Outcome::kOverflow:
        return SOAPY_SDR_OVERFLOW;
      case Outcome::kError:
        b->frames = b->consumed = 0;
        return SOAPY_SDR_STREAM_ERROR;
    }
  }
  const size_t n = b->frames - b->consumed;
  time_ns = TimeOf(*b);
  outputs[0] = b->buffer.data() + b->consumed;
  b->consumed = b->frames;
  b->held = true;
  current_ = nullptr;
  handle = static_cast<size_t>(b - blocks_.data());
  flags = SOAPY_SDR_HAS_TIME;
  return static_cast<int>(n);
}

void CardStream::Release(size_t handle) {
  std::lock_guard<std::mutex> hold(mu_);
  if (handle < blocks_.size()) blocks_[handle].held = false;
}

void *CardStream::BufferAddress(size_t handle) const {
  std::lock_guard<std::mutex> hold(mu_);
  return handle < blocks_.size() ? blocks_[handle].buffer.data() : nullptr;
}

}  // namespace kvqsoapy
