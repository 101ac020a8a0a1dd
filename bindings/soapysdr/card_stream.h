// One receive stream of the card: the acquisition, the buffers it is read
// into, the position and time of every block, and what an overrun lost.
//
// One thread reads (readStream or the direct buffer calls), as SoapySDR
// asks of its clients; another may activate and deactivate meanwhile. A
// reader holds the stream's lock only while it fetches and copies, and a
// stream that is not active is waited out without it, so that a reader's
// loop (SoapyRemote's server keeps one running) never keeps the activation
// from the lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "kvqusb.hpp"
#include "sample_formats.h"
#include "frame_time.h"

namespace kvqsoapy {

class CardStream {
 public:
  explicit CardStream(Layout layout) : layout_(layout) {}

  const Layout &layout() const { return layout_; }
  bool active() const { return active_; }
  // Direct buffer access hands out the library's buffers as they are: a
  // one-channel S16 stream only.
  bool direct_access() const {
    return layout_.format == SampleFormat::kS16 && layout_.outputs() == 1;
  }
  size_t direct_buffers() const { return direct_access() ? kDirectBuffers : 0; }
  // Frames per buffer of the running (or last) acquisition.
  size_t frames_per_buffer() const { return frames_per_buffer_; }

  // Starts the card with its configured parameters.
  void Activate(const kvqusb::Card &card, std::error_code &ec);
  // Stops the card; its and the driver's counters.
  kvqusb::Counters Deactivate(std::error_code &ec);

  // SoapySDR's readStream and the direct buffer calls; results as theirs.
  int Read(void *const *outputs, size_t count, int &flags, long long &time_ns, long timeout_us);
  int Acquire(size_t &handle, const void **outputs, int &flags, long long &time_ns,
              long timeout_us);
  void Release(size_t handle);
  void *BufferAddress(size_t handle) const;

  // Samples of the stream (all channels) lost to overruns so far.
  uint64_t lost_samples() const { return lost_samples_; }
  // Why the last call failed with SOAPY_SDR_STREAM_ERROR.
  std::string error() const {
    std::lock_guard<std::mutex> hold(mu_);
    return error_;
  }

 private:
  static constexpr size_t kDirectBuffers = 4;
  struct Block {
    kvqusb::SampleBuffer buffer;
    uint64_t index = 0;    // buffer number in the stream since the start
    size_t consumed = 0;   // frames already handed on
    size_t frames = 0;     // frames it holds (0: empty)
    bool held = false;     // handed out by Acquire, not yet released
  };
  enum class Outcome { kFilled, kTimeout, kOverflow, kError };

  // The buffers the stream has produced up to the last one fetched
  // (fetched, dropped and lost), by the fetch loop's count.
  uint64_t Produced() const;
  // The next buffer into `into`; its index in the stream in `index`.
  Outcome Fetch(std::span<int16_t> into, double deadline, uint64_t *index);
  Outcome FetchBlock(Block &block, double deadline);
  Outcome Resync();
  Block *FreeBlock();
  long long TimeOf(const Block &block) const;
  int Fail(const std::error_code &ec);

  // Not active (or just deactivated): the caller's timeout, then nothing.
  int Inactive(long timeout_us);

  Layout layout_;
  mutable std::mutex mu_;
  std::atomic<bool> active_{false};
  std::atomic<uint64_t> lost_samples_{0};
  kvqusb::Acquisition run_;
  std::vector<Block> blocks_;
  Block *current_ = nullptr;  // the block readStream reads from
  double channel_rate_ = 0;
  uint32_t buffer_length_ = 0;
  size_t frames_per_buffer_ = 0;
  // The fetch loop of every reader of the card (kvqusb.hpp): its outcomes,
  // its stall rule, and the samples an overrun cost, from the stream's clock.
  std::optional<kvqusb::FetchLoop> loop_;
  uint64_t dropped_buffers_ = 0;  // fetched to resume at the live edge, never handed on
  bool overflow_unreported_ = false;
  bool failed_ = false;
  std::string error_;
};

}  // namespace kvqsoapy
