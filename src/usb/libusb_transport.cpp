#include "usb/libusb_transport.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <vector>

#include "platform/posix/fork_guard.h"
#include "usb/usb_errors.h"

namespace kvq::usb {
namespace {

using driver::TransferResult;
using driver::TransferStatus;

TransferStatus StatusOf(int transfer_status) {
  switch (transfer_status) {
    case LIBUSB_TRANSFER_COMPLETED: return TransferStatus::kCompleted;
    case LIBUSB_TRANSFER_TIMED_OUT: return TransferStatus::kTimedOut;
    case LIBUSB_TRANSFER_CANCELLED: return TransferStatus::kCancelled;
    case LIBUSB_TRANSFER_STALL: return TransferStatus::kStall;
    case LIBUSB_TRANSFER_NO_DEVICE: return TransferStatus::kNoDevice;
    case LIBUSB_TRANSFER_OVERFLOW: return TransferStatus::kOverflow;
    default: return TransferStatus::kError;
  }
}

// A libusb_error of a submit or a request, as a transfer's end.
TransferStatus StatusOfError(int libusb_error) {
  switch (libusb_error) {
    case LIBUSB_SUCCESS: return TransferStatus::kCompleted;
    case LIBUSB_ERROR_NO_DEVICE: return TransferStatus::kNoDevice;
    case LIBUSB_ERROR_PIPE: return TransferStatus::kStall;
    case LIBUSB_ERROR_TIMEOUT: return TransferStatus::kTimedOut;
    case LIBUSB_ERROR_OVERFLOW: return TransferStatus::kOverflow;
    default: return TransferStatus::kError;
  }
}

// A synchronous transfer on top of the asynchronous API, so that only the
// event thread ever handles libusb's events.
struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  int status = LIBUSB_TRANSFER_ERROR;
  int actual = 0;

  static void Done(libusb_transfer *transfer) {
    auto *self = static_cast<Waiter *>(transfer->user_data);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->status = transfer->status;
    self->actual = transfer->actual_length;
    self->finished = true;
    self->cv.notify_all();
  }

  // Waits for the completion. libusb's own timeout ends the transfer; should
  // that not come, it is cancelled a little later and waited for.
  void Wait(libusb_transfer *transfer, uint32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex);
    auto limit = std::chrono::milliseconds(uint64_t{timeout_ms} + 500);
    if (!cv.wait_for(lock, limit, [this] { return finished; })) {
      lock.unlock();
      libusb_cancel_transfer(transfer);
      lock.lock();
      cv.wait(lock, [this] { return finished; });
    }
  }
};

// One submitted-and-waited-for transfer: status and bytes moved.
TransferResult RunTransfer(libusb_transfer *transfer, uint32_t timeout_ms) {
  Waiter waiter;
  transfer->callback = &Waiter::Done;
  transfer->user_data = &waiter;
  int result = libusb_submit_transfer(transfer);
  if (result != 0) return {StatusOfError(result), 0};
  waiter.Wait(transfer, timeout_ms);
  return {StatusOf(waiter.status), static_cast<uint32_t>(waiter.actual)};
}

// What a completed transfer received: the first bytes of its buffer, which
// stay until the transfer is submitted again.
class BufferData : public driver::TransferData {
 public:
  void Set(const uint8_t *bytes, uint32_t size) {
    bytes_ = bytes;
    size_ = size;
  }
  uint32_t size() const override { return size_; }
  void CopyTo(uint8_t *dest, uint32_t offset, uint32_t n) const override {
    std::memcpy(dest, bytes_ + offset, n);
  }

 private:
  const uint8_t *bytes_ = nullptr;
  uint32_t size_ = 0;
};

// An asynchronous bulk IN transfer with a buffer of its own, allocated once.
class LibusbInTransfer : public driver::AsyncInTransfer {
 public:
  LibusbInTransfer(LibusbTransport &owner, uint8_t endpoint, uint32_t length,
                   driver::TransferListener *listener)
      : owner_(owner), buffer_(length), listener_(listener), transfer_(libusb_alloc_transfer(0)) {
    if (transfer_ == nullptr) return;
    libusb_fill_bulk_transfer(transfer_, owner.handle(), endpoint, buffer_.data(),
                              static_cast<int>(length), &LibusbInTransfer::Callback, this, 0);
  }
  ~LibusbInTransfer() override {
    if (transfer_ != nullptr) libusb_free_transfer(transfer_);
  }
  bool ok() const { return transfer_ != nullptr; }

  uint32_t length() const override { return static_cast<uint32_t>(buffer_.size()); }
  TransferStatus Submit() override {
    int result = libusb_submit_transfer(transfer_);
    if (result == 0) return TransferStatus::kCompleted;
    // usbfs limits every transfer of the machine together: the driver then
    // asks for fewer or smaller ones.
    if (result == LIBUSB_ERROR_NO_MEM) return TransferStatus::kNoMemory;
    TransferStatus status = StatusOfError(result);
    owner_.Noticed(status);
    return status == TransferStatus::kNoDevice ? status : TransferStatus::kError;
  }
  void Cancel() override { libusb_cancel_transfer(transfer_); }

 private:
  static void Callback(libusb_transfer *transfer) {
    auto *self = static_cast<LibusbInTransfer *>(transfer->user_data);
    TransferStatus status = StatusOf(transfer->status);
    self->owner_.Noticed(status);
    if (status == TransferStatus::kNoDevice) self->owner_.TellGone();
    self->data_.Set(self->buffer_.data(), static_cast<uint32_t>(transfer->actual_length));
    self->listener_->TransferCompleted(*self, status, self->data_);
  }

  LibusbTransport &owner_;
  std::vector<uint8_t> buffer_;
  driver::TransferListener *listener_;
  libusb_transfer *transfer_;
  BufferData data_;
};

// A program that ended between a command and its reply leaves that reply in
// the card's reply FIFO, where it would answer our first command (and put
// every later reply one behind). A new claim starts with an empty reply
// pipe: read until the card has nothing (a NAK for a millisecond), at most
// as many packets as a card's FIFO can hold.
void DrainStaleReplies(libusb_device_handle *handle, const driver::UsbDescription &description) {
  constexpr int kMostHeld = 8;
  constexpr unsigned kEmptyAfterMs = 1;
  uint8_t reply[64];
  for (int i = 0; i < kMostHeld; ++i) {
    int received = 0;
    if (libusb_bulk_transfer(handle, description.endpoints[1].address, reply, sizeof reply,
                             &received, kEmptyAfterMs) != 0) {
      break;
    }
  }
}

}  // namespace

std::unique_ptr<LibusbTransport> LibusbTransport::Open(std::shared_ptr<UsbContext> context,
                                                       const FoundCard &card, uint32_t *error) {
  libusb_device_handle *handle = nullptr;
  // The device's descriptor is the one libusb polls after the open and not
  // before: a forked child closes its copy (platform/posix/fork_guard.h).
  // Opens are one at a time, so that no other open adds one meanwhile.
  static std::mutex opening;
  std::vector<int> device_fds;
  int result = 0;
  {
    std::lock_guard<std::mutex> one_at_a_time(opening);
    std::vector<int> before = context->Descriptors();
    result = libusb_open(card.device(), &handle);
    if (result == 0) {
      for (int fd : context->Descriptors()) {
        if (std::find(before.begin(), before.end(), fd) == before.end()) device_fds.push_back(fd);
      }
    }
  }
  if (result != 0) {
    *error = OpenError(result);
    return nullptr;
  }
  for (int fd : device_fds) posix::HoldForParentOnly(fd);
  // A kernel driver bound to interface 0 (none is, for our cards) is set
  // aside for as long as we hold the claim.
  libusb_set_auto_detach_kernel_driver(handle, 1);
  result = libusb_claim_interface(handle, 0);
  if (result != 0) {
    libusb_close(handle);
    *error = OpenError(result);
    return nullptr;
  }
  DrainStaleReplies(handle, card.description());
  driver::UsbDescription description = card.description();
  switch (libusb_get_device_speed(card.device())) {
    case LIBUSB_SPEED_LOW: description.speed = driver::UsbSpeed::kLow; break;
    case LIBUSB_SPEED_FULL: description.speed = driver::UsbSpeed::kFull; break;
    case LIBUSB_SPEED_HIGH: description.speed = driver::UsbSpeed::kHigh; break;
    case LIBUSB_SPEED_SUPER:
    case LIBUSB_SPEED_SUPER_PLUS: description.speed = driver::UsbSpeed::kSuper; break;
    default: description.speed = driver::UsbSpeed::kUnknown; break;
  }
  auto transport = std::unique_ptr<LibusbTransport>(
      new LibusbTransport(std::move(context), handle, std::move(description)));
  transport->device_fds_ = std::move(device_fds);
  return transport;
}

LibusbTransport::LibusbTransport(std::shared_ptr<UsbContext> context,
                                 libusb_device_handle *handle,
                                 driver::UsbDescription description)
    : context_(std::move(context)), handle_(handle), description_(std::move(description)) {
  events_ = std::thread([this] { RunEvents(); });
}

LibusbTransport::~LibusbTransport() {
  if (posix::ForkedChild()) {
    // The parent's card: no release, no close (its descriptor is already
    // closed in this process), and no event thread here to join.
    events_.detach();
    return;
  }
  libusb_release_interface(handle_, 0);
  stop_events_ = true;
  libusb_interrupt_event_handler(context_->get());
  events_.join();
  for (int fd : device_fds_) posix::ForgetHeld(fd);
  libusb_close(handle_);
}

void LibusbTransport::RunEvents() {
  // The stop flag is ours, not libusb's "completed" flag: libusb reads that
  // one under its own lock, which a plain store from another thread does
  // not take. The interrupt in the destructor ends a wait at once.
  while (!stop_events_.load()) {
    timeval tv{0, 100000};
    libusb_handle_events_timeout_completed(context_->get(), &tv, nullptr);
    if (gone_seen_) TellGone();
  }
}

void LibusbTransport::Noticed(TransferStatus status) {
  if (status != TransferStatus::kNoDevice || gone_seen_.exchange(true)) return;
  // The listener hears it on the event thread, never inside a call the
  // driver made (it may hold its own lock there).
  libusb_interrupt_event_handler(context_->get());
}

void LibusbTransport::TellGone() {
  std::lock_guard<std::mutex> lock(gone_mutex_);
  if (gone_told_) return;
  gone_told_ = true;
  if (gone_listener_ != nullptr) gone_listener_->DeviceGone();
}

void LibusbTransport::SetGoneListener(driver::GoneListener *listener) {
  std::lock_guard<std::mutex> lock(gone_mutex_);
  gone_listener_ = listener;
}

Clock &LibusbTransport::clock() { return MonotonicClock(); }

TransferResult LibusbTransport::Bulk(uint8_t endpoint, uint8_t *data, uint32_t length,
                                     uint32_t timeout_ms) {
  libusb_transfer *transfer = libusb_alloc_transfer(0);
  if (transfer == nullptr) return {TransferStatus::kError, 0};
  libusb_fill_bulk_transfer(transfer, handle_, endpoint, data, static_cast<int>(length), nullptr,
                            nullptr, timeout_ms);
  TransferResult result = RunTransfer(transfer, timeout_ms);
  libusb_free_transfer(transfer);
  Noticed(result.status);
  return result;
}

TransferResult LibusbTransport::BulkOut(uint8_t endpoint, const uint8_t *data, uint32_t length,
                                        uint32_t timeout_ms) {
  // libusb takes a non-const buffer for either direction; an OUT transfer
  // only reads it.
  return Bulk(endpoint, const_cast<uint8_t *>(data), length, timeout_ms);
}

TransferResult LibusbTransport::BulkIn(uint8_t endpoint, uint8_t *data, uint32_t length,
                                       uint32_t timeout_ms) {
  return Bulk(endpoint, data, length, timeout_ms);
}

TransferStatus LibusbTransport::GetStatus() {
  constexpr uint8_t kDeviceToHost = 0x80;  // a standard request to the device
  constexpr unsigned kTimeoutMs = 1000;
  alignas(2) uint8_t setup[LIBUSB_CONTROL_SETUP_SIZE + 2] = {};
  libusb_fill_control_setup(setup, kDeviceToHost, LIBUSB_REQUEST_GET_STATUS, 0, 0, 2);
  libusb_transfer *transfer = libusb_alloc_transfer(0);
  if (transfer == nullptr) return TransferStatus::kError;
  libusb_fill_control_transfer(transfer, handle_, setup, nullptr, nullptr, kTimeoutMs);
  TransferResult result = RunTransfer(transfer, kTimeoutMs);
  libusb_free_transfer(transfer);
  Noticed(result.status);
  if (result.status == TransferStatus::kCompleted && result.actual_length != 2) {
    return TransferStatus::kError;
  }
  return result.status;
}

TransferStatus LibusbTransport::ClearHalt(uint8_t endpoint) {
  TransferStatus status = StatusOfError(libusb_clear_halt(handle_, endpoint));
  Noticed(status);
  return status;
}

std::unique_ptr<driver::AsyncInTransfer> LibusbTransport::AllocateInTransfer(
    uint8_t endpoint, uint32_t length, driver::TransferListener *listener) {
  auto transfer = std::make_unique<LibusbInTransfer>(*this, endpoint, length, listener);
  if (!transfer->ok()) return nullptr;
  return transfer;
}

}  // namespace kvq::usb
