/*
 * Plays a USB device in memory, answering commands and completing IN transfers from a computed
 * byte stream. Submitted transfers wait in pending_ and are completed either by the feeder thread,
 * as far as Send() has allowed bytes, or on the caller's own thread inside Wait() once
 * CompleteInWait() was called. Both ways number the stream through sent_bytes_, so the data
 * continues without gaps from one transfer to the next. The mutex mu_ guards the queue and the
 * stream state, and is released before a listener is called, because listeners may call back into
 * the device.
 */
#include "support/scripted_usb_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "protocol/card_profile.h"

namespace kvq::testing {

using driver::AsyncInTransfer;
using driver::EndpointDescriptor;
using driver::GoneListener;
using driver::TransferListener;
using driver::TransferResult;
using driver::TransferStatus;

// Each byte is computed from its absolute stream position, so any slice can be made on its own,
// even from an odd start. Words are 16-bit, low byte first: positions 512 and 513 belong to word
// 256 and give 0x00 and 0x01. The count wraps to 0 after 65536 words.
void CounterWords(uint64_t position, uint8_t *dest, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i, ++position) {
    const auto word = static_cast<uint16_t>(position / 2);
    dest[i] = static_cast<uint8_t>(position % 2 == 0 ? word & 0xFF : word >> 8);
  }
}

// Nothing is stored: the bytes are generated on demand from where this transfer began in the
// stream.
void StreamBytes::CopyTo(uint8_t *dest, uint32_t offset, uint32_t n) const {
  content_(start_ + offset, dest, n);
}

// The device must outlive its transfers, since each one reports its own end to it.
ScriptedTransfer::~ScriptedTransfer() { device_->Forget(this); }
TransferStatus ScriptedTransfer::Submit() { return device_->Queue(this); }
void ScriptedTransfer::Cancel() { device_->Cancel(this); }

std::vector<EndpointDescriptor> ScriptedUsbDevice::CardEndpoints(uint16_t packet) {
  return {{0x01, 0x02, packet}, {0x81, 0x02, packet}, {0x82, 0x02, packet}};
}

uint16_t ScriptedUsbDevice::DefaultProduct() { return ProfileOf(1).product_id; }

ScriptedUsbDevice::ScriptedUsbDevice(std::vector<EndpointDescriptor> endpoints, uint16_t product,
                                     driver::UsbSpeed speed, StreamContent content)
    : content_(content) {
  description_.product_id = product;
  description_.interface_class = 0xFF;
  description_.endpoints = std::move(endpoints);
  description_.speed = speed;
}

ScriptedUsbDevice::~ScriptedUsbDevice() {
  // The feeder uses the members, so it has to be joined before they are destroyed.
  StopFeeder();
  if (destroyed_ != nullptr) *destroyed_ = true;
}

// --- Commands ---

void ScriptedUsbDevice::SetNextStatus(uint8_t status) {
  std::lock_guard<std::mutex> hold(mu_);
  next_status_ = status;
}

std::vector<std::vector<uint8_t>> ScriptedUsbDevice::commands() const {
  std::lock_guard<std::mutex> hold(mu_);
  return commands_;
}

TransferResult ScriptedUsbDevice::BulkOut(uint8_t, const uint8_t *data, uint32_t length,
                                          uint32_t) {
  std::lock_guard<std::mutex> hold(mu_);
  commands_.emplace_back(data, data + length);
  // Every command answers its own opcode after the status byte.
  replies_.push_back({next_status_, length >= 2 ? data[1] : uint8_t{0}});
  // A set status serves one command; the next one answers 0 again.
  next_status_ = 0;
  return {TransferStatus::kCompleted, length};
}

TransferResult ScriptedUsbDevice::BulkIn(uint8_t, uint8_t *data, uint32_t length,
                                         uint32_t timeout_ms) {
  std::vector<uint8_t> reply;
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (!replies_.empty()) {
      reply = std::move(replies_.front());
      replies_.pop_front();
    }
  }
  // Queued replies hold two bytes, so empty can only mean that none was waiting. The sleep runs
  // outside the lock, and the multiplication is in 64 bits because a long timeout in microseconds
  // can exceed 32.
  if (reply.empty()) {
    clock_.SleepMicros(uint64_t{timeout_ms} * 1000);
    return {TransferStatus::kTimedOut, 0};
  }
  // A reply leaves the queue whole: reading with length 1 gives the status byte and drops the
  // opcode.
  uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(reply.size()));
  std::memcpy(data, reply.data(), n);
  return {TransferStatus::kCompleted, n};
}

TransferStatus ScriptedUsbDevice::GetStatus() {
  std::lock_guard<std::mutex> hold(mu_);
  return gone_ ? TransferStatus::kNoDevice : TransferStatus::kCompleted;
}

TransferStatus ScriptedUsbDevice::ClearHalt(uint8_t) { return GetStatus(); }

// --- Transfers ---

std::unique_ptr<AsyncInTransfer> ScriptedUsbDevice::AllocateInTransfer(
    uint8_t, uint32_t length, TransferListener *listener) {
  // Counts every transfer ever allocated, as destroying one does not shorten allocated_. With a
  // limit of 3 the fourth request gets null.
  if (allocated_.size() >= allocation_limit_) return nullptr;
  allocated_.push_back(length);
  auto transfer = std::make_unique<ScriptedTransfer>(this, length, listener);
  std::lock_guard<std::mutex> hold(mu_);
  alive_.push_back(transfer.get());
  return transfer;
}

// Only alive_ is cleared, so a transfer must have left pending_ before it is destroyed.
void ScriptedUsbDevice::Forget(ScriptedTransfer *t) {
  std::lock_guard<std::mutex> hold(mu_);
  std::erase(alive_, t);
}

TransferStatus ScriptedUsbDevice::Queue(ScriptedTransfer *t) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (gone_) return TransferStatus::kNoDevice;
    // The new transfer counts too: with a limit of 100 and 60 in flight, one of 50 is refused and
    // not queued.
    uint64_t in_flight = t->length_;
    for (const ScriptedTransfer *p : pending_) in_flight += p->length_;
    if (in_flight > urb_memory_) return TransferStatus::kNoMemory;
    // A transfer may be submitted again after a cancellation; the old mark would have it handed
    // back at once.
    t->cancelled_ = false;
    pending_.push_back(t);
  }
  wake_.notify_all();
  return TransferStatus::kCompleted;
}

// Only marks the transfer. It stays in pending_ until the feeder or Wait() hands it back.
void ScriptedUsbDevice::Cancel(ScriptedTransfer *t) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    t->cancelled_ = true;
  }
  wake_.notify_all();
}

// Call with mu_ held. Takes the next `size` bytes of the stream for this transfer: after 1000
// bytes sent, 512 more start at 1000 and move sent_bytes_ to 1512. Size 0 gives an empty range and
// moves nothing.
const StreamBytes &ScriptedUsbDevice::Receive(ScriptedTransfer *t, uint32_t size) {
  size = std::min(size, t->length_);
  t->received_ = StreamBytes(content_, sent_bytes_, size);
  sent_bytes_ += size;
  return t->received_;
}

int ScriptedUsbDevice::pending() const {
  std::lock_guard<std::mutex> hold(mu_);
  return static_cast<int>(pending_.size());
}

uint64_t ScriptedUsbDevice::delivered_bytes() const {
  std::lock_guard<std::mutex> hold(mu_);
  return sent_bytes_;
}

// --- The event thread ---

void ScriptedUsbDevice::StartFeeder() {
  feeder_ = std::thread([this] { Feed(); });
}

void ScriptedUsbDevice::StopFeeder() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (feeder_.joinable()) feeder_.join();
}

// Adds to an allowance rather than sending: 256 words permit one 512-byte transfer, whenever it is
// submitted.
void ScriptedUsbDevice::Send(uint64_t words) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    allowed_bytes_ += 2 * words;
  }
  wake_.notify_all();
}

// Call with mu_ held. Cancelled transfers, or any once the device is gone, are due without regard
// to the allowance; kept cancelled ones are passed over in both cases.
ScriptedTransfer *ScriptedUsbDevice::Due() {
  ScriptedTransfer *oldest = nullptr;
  for (ScriptedTransfer *t : pending_) {
    if (t->cancelled_ && keep_cancelled_) continue;
    if (gone_ || t->cancelled_) return t;
    if (oldest == nullptr) oldest = t;
  }
  // Only the oldest is considered and only when it can be filled, so data stays in order. With 600
  // bytes sent and 1000 allowed, a 512-byte transfer waits for 1112.
  if (oldest != nullptr && allowed_bytes_ >= sent_bytes_ + oldest->length_ / 2 * 2) return oldest;
  return nullptr;
}

// Completes what is due, outside its own lock.
void ScriptedUsbDevice::Feed() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    wake_.wait(lock, [this] { return stop_ || Due() != nullptr; });
    // Stopping wins over due work; whatever is still pending stays queued.
    if (stop_) return;
    ScriptedTransfer *t = Due();
    std::erase(pending_, t);
    TransferStatus status = TransferStatus::kCompleted;
    uint32_t size = 0;
    if (gone_) {
      status = TransferStatus::kNoDevice;
    } else if (t->cancelled_) {
      status = TransferStatus::kCancelled;
    } else {
      size = t->length_ / 2 * 2;  // whole words
    }
    const StreamBytes &bytes = Receive(t, size);
    // Keeps WaitDelivered() waiting during the callback, when sent_bytes_ already counts bytes the
    // listener has not finished with.
    completing_ = true;
    lock.unlock();
    t->listener_->TransferCompleted(*t, status, bytes);
    lock.lock();
    completing_ = false;
    delivered_.notify_all();
  }
}

bool ScriptedUsbDevice::WaitDelivered() {
  std::unique_lock<std::mutex> lock(mu_);
  // Gives up with false after ten seconds of real time. An allowance that does not fill whole
  // transfers is never used up: 1000 bytes against 512-byte transfers stop at 512.
  return delivered_.wait_for(lock, std::chrono::seconds(10), [this] {
    return sent_bytes_ >= allowed_bytes_ && !completing_;
  });
}

void ScriptedUsbDevice::LimitAllocations(size_t count) { allocation_limit_ = count; }

// --- Completions inside Wait ---

void ScriptedUsbDevice::CompleteInWait(Script script) {
  std::lock_guard<std::mutex> hold(mu_);
  script_ = std::move(script);
  in_wait_ = true;
}

// In scripted mode one call completes at most one transfer or lets the clock run to the deadline.
// The caller's `lock` is not released on this path.
void ScriptedUsbDevice::Wait(driver::LinkLock &lock, driver::LinkWake &wake,
                             uint64_t deadline_micros) {
  std::unique_lock<std::mutex> own(mu_);
  if (!in_wait_) {
    own.unlock();
    UsbTransport::Wait(lock, wake, deadline_micros);
    return;
  }
  ScriptedTransfer *t = nullptr;
  // Stands for a transfer that GivesBack() picks: cancelled, without data and without time
  // passing.
  Completion how{TransferStatus::kCancelled, 0, 0};
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (GivesBack(*it)) {
      t = *it;
      pending_.erase(it);
      break;
    }
  }
  if (t == nullptr) {
    auto oldest = std::find_if(pending_.begin(), pending_.end(),
                               [](const ScriptedTransfer *p) { return !p->cancelled_; });
    if (oldest != pending_.end() && script_) {
      ScriptedTransfer *candidate = *oldest;
      own.unlock();  // the script may ask the device what it delivered
      std::optional<Completion> scripted = script_(candidate->length_);
      own.lock();
      if (scripted) {
        t = candidate;
        // Erased by value, because the queue may have changed while the lock was open and the
        // iterator can no longer be relied on.
        std::erase(pending_, t);
        how = *scripted;
      }
    }
  }
  if (t == nullptr) {
    own.unlock();
    // The comparison keeps the unsigned difference from wrapping when the deadline has already
    // passed.
    if (deadline_micros > clock_.NowMicros()) clock_.Advance(deadline_micros - clock_.NowMicros());
    return;
  }
  // Only a completion, a timeout or a cancellation carries bytes.
  bool carries = how.status == TransferStatus::kCompleted ||
                 how.status == TransferStatus::kTimedOut ||
                 how.status == TransferStatus::kCancelled;
  // Set before the listener runs, so that submitting again from there is answered with kNoDevice.
  if (how.status == TransferStatus::kNoDevice) gone_ = true;
  const StreamBytes &bytes = Receive(t, carries ? how.size : 0);
  own.unlock();
  t->listener_->TransferCompletedInWait(*t, how.status, bytes);
  clock_.Advance(how.then_micros);
}

// --- Faults ---

void ScriptedUsbDevice::Vanish() {
  GoneListener *listener;
  {
    std::lock_guard<std::mutex> hold(mu_);
    gone_ = true;
    // Copied under the lock and called outside it, so the listener may query the device.
    listener = gone_listener_;
  }
  wake_.notify_all();
  if (listener != nullptr) listener->DeviceGone();
}

void ScriptedUsbDevice::SetGoneListener(GoneListener *listener) {
  std::lock_guard<std::mutex> hold(mu_);
  gone_listener_ = listener;
}

void ScriptedUsbDevice::LimitUrbMemory(uint64_t bytes) {
  std::lock_guard<std::mutex> hold(mu_);
  urb_memory_ = bytes;
}

void ScriptedUsbDevice::KeepCancelledTransfers() {
  std::lock_guard<std::mutex> hold(mu_);
  keep_cancelled_ = true;
}

void ScriptedUsbDevice::CompleteLeftBehind(TransferStatus status) {
  std::deque<ScriptedTransfer *> left;
  {
    std::lock_guard<std::mutex> hold(mu_);
    // Takes the whole queue at once; a transfer submitted again from a callback lands in the new
    // queue and is not completed by this loop.
    left.swap(pending_);
    for (ScriptedTransfer *t : left) Receive(t, 0);
  }
  for (ScriptedTransfer *t : left) t->listener_->TransferCompleted(*t, status, t->received_);
}

// The flag must stay valid until the device's destructor has written it.
void ScriptedUsbDevice::TellWhenDestroyed(bool *destroyed) { destroyed_ = destroyed; }

}  // namespace kvq::testing
