// What a USB device offers the user-space driver: its descriptors and speed,
// synchronous bulk transfers, asynchronous bulk IN transfers with completions
// and cancellation, a "device gone" signal and a clock.
//
// The driver (driver/card_driver.h) implements the eight device-control
// requests once, on top of this interface. Behind it sits a real card through
// libusb, or the simulated card's in-process device. The interface follows
// libusb 1.0's model so that a libusb transport is a thin layer:
//
//   UsbTransport member         libusb 1.0
//   ------------------------    ---------------------------------------------
//   description()               libusb_get_device_descriptor, the active
//                               configuration's interface 0, altsetting 0
//                               (libusb_get_active_config_descriptor),
//                               libusb_get_device_speed
//   BulkOut / BulkIn            libusb_bulk_transfer (synchronous; the driver
//                               always passes a timeout of at least 1 ms)
//   GetStatus                   libusb_control_transfer GET_STATUS (0x80, 0)
//   ClearHalt                   libusb_clear_halt
//   AllocateInTransfer          libusb_alloc_transfer + libusb_fill_bulk_transfer
//                               with a buffer allocated once
//   TransferData                transfer->buffer and transfer->actual_length
//   AsyncInTransfer::Submit     libusb_submit_transfer
//   AsyncInTransfer::Cancel     libusb_cancel_transfer
//   TransferListener            the transfer's callback, run by the event
//                               thread (libusb_handle_events)
//   TransferStatus              libusb_transfer_status, one to one
//   SetGoneListener             a hotplug "left" event, or the first
//                               LIBUSB_ERROR_NO_DEVICE / NO_DEVICE status
//   Wait                        a condition-variable wait: the event thread
//                               notifies (the default implementation)
//
// Threading. Completions may run on another thread (libusb's event thread)
// or, for an in-process device, on the thread that waits in Wait(). Either
// way a completion never runs inside Submit(), Cancel() or any synchronous
// call, so the driver may make those calls while it holds its own lock; the
// driver's completion handler takes that lock itself, except for one run
// inside Wait() (TransferCompletedInWait), where the waiter holds it. A transport never calls
// a listener while it holds a lock of its own that Submit() or Cancel() take.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/light_mutex.h"
#include "platform/clock.h"

namespace kvq::driver {

// The driver's lock, which a transport's Wait() is given held, and the
// condition a waiting request sleeps on.
using LinkMutex = LightMutex;
using LinkLock = std::unique_lock<LinkMutex>;
using LinkWake = std::condition_variable_any;

// How a transfer ended (libusb_transfer_status).
enum class TransferStatus : uint8_t {
  kCompleted,  // all of it, or a short packet ended it early: see actual_length
  kError,      // any other transfer error
  kTimedOut,   // the timeout passed; actual_length bytes did arrive
  kStall,      // the endpoint halted; the driver clears the halt
  kNoDevice,   // the device is gone
  kOverflow,   // babble: the device sent more than was asked for
  kCancelled,  // Cancel() took it back; actual_length bytes did arrive
  kNoMemory,   // Submit only: the machine's URB memory is used up (LIBUSB_ERROR_NO_MEM)
};
const char *TransferStatusName(TransferStatus status);

enum class UsbSpeed : uint8_t { kUnknown, kLow, kFull, kHigh, kSuper };

// One endpoint descriptor.
struct EndpointDescriptor {
  uint8_t address = 0;           // bEndpointAddress: bit 7 set for IN
  uint8_t attributes = 0;        // bmAttributes: bits 0-1 the transfer type
  uint16_t max_packet_size = 0;  // wMaxPacketSize, bits 0-10
  bool in() const { return (address & 0x80) != 0; }
  bool bulk() const { return (attributes & 0x03) == 0x02; }
};

// What the driver reads of the device's descriptors.
struct UsbDescription {
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  uint8_t interface_class = 0;  // interface 0, alternate setting 0
  // That interface's endpoints in descriptor order: for a card PIPE00,
  // PIPE01 and PIPE02 (driver/card_driver.h checks the shape).
  std::vector<EndpointDescriptor> endpoints;
  UsbSpeed speed = UsbSpeed::kUnknown;  // from the bus, not from the device
};

struct TransferResult {
  TransferStatus status = TransferStatus::kError;
  uint32_t actual_length = 0;  // bytes that did move, also on failure
};

class AsyncInTransfer;

// The bytes a completed transfer received. A real device's are in the
// transfer's buffer; an in-process device may make them only when they are
// copied out, so that they reach their destination in one copy.
class TransferData {
 public:
  virtual ~TransferData() = default;
  // Bytes received (libusb's actual_length), also on failure.
  virtual uint32_t size() const = 0;
  // Copies bytes [offset, offset + n) of them, within size(), to `dest`.
  virtual void CopyTo(uint8_t *dest, uint32_t offset, uint32_t n) const = 0;
};

// Receives the completions of asynchronous transfers. `data` belongs to the
// transfer and stays valid until the transfer is submitted again or
// destroyed, so the listener may keep the bytes there until it needs them.
// The listener may Submit() the transfer again from inside the call.
class TransferListener {
 public:
  virtual ~TransferListener() = default;
  // A completion from anywhere (libusb's event thread): the listener takes
  // the driver's lock itself.
  virtual void TransferCompleted(AsyncInTransfer &transfer, TransferStatus status,
                                 const TransferData &data) = 0;
  // A completion that an in-process device runs inside UsbTransport::Wait,
  // on the waiting thread, while the driver's lock is still held.
  virtual void TransferCompletedInWait(AsyncInTransfer &transfer, TransferStatus status,
                                       const TransferData &data) {
    TransferCompleted(transfer, status, data);
  }
};

// One asynchronous bulk IN transfer: its endpoint, length and listener are
// fixed when it is allocated, so it is submitted again and again without any
// allocation. It is destroyed only when it is not in flight (after its
// completion ran, or before its first Submit).
class AsyncInTransfer {
 public:
  virtual ~AsyncInTransfer() = default;
  virtual uint32_t length() const = 0;
  // Queues the transfer. kCompleted when it is in flight; kNoDevice when the
  // device is gone; kNoMemory when the system has no memory for it now
  // (usbfs limits all of a machine's transfers together); kError otherwise.
  // A refused transfer gets no completion.
  virtual TransferStatus Submit() = 0;
  // Asks for the transfer back and returns at once. Its completion still
  // comes, asynchronously: kCancelled, or its own status when it ended
  // first. Nothing happens for a transfer that is not in flight.
  virtual void Cancel() = 0;
};

// Told once that the device has gone away (unplugged, reset away). May be
// called on another thread.
class GoneListener {
 public:
  virtual ~GoneListener() = default;
  virtual void DeviceGone() = 0;
};

// One opened USB device with its interface 0 claimed. Destroying it releases
// the interface and closes the device; every transfer it allocated must be
// destroyed first.
class UsbTransport {
 public:
  virtual ~UsbTransport() = default;

  virtual const UsbDescription &description() const = 0;

  // --- Synchronous transfers (they block the calling thread) ---
  virtual TransferResult BulkOut(uint8_t endpoint, const uint8_t *data, uint32_t length,
                                 uint32_t timeout_ms) = 0;
  virtual TransferResult BulkIn(uint8_t endpoint, uint8_t *data, uint32_t length,
                                uint32_t timeout_ms) = 0;
  // A standard GET_STATUS request to the device: kCompleted while it answers.
  virtual TransferStatus GetStatus() = 0;
  // Clears a halted endpoint (after kStall).
  virtual TransferStatus ClearHalt(uint8_t endpoint) = 0;

  // --- Asynchronous IN transfers ---
  // A transfer of `length` bytes on `endpoint` whose completions go to
  // `listener`; null when it cannot be had. The listener outlives it.
  virtual std::unique_ptr<AsyncInTransfer> AllocateInTransfer(uint8_t endpoint, uint32_t length,
                                                              TransferListener *listener) = 0;

  // --- Gone ---
  // `listener` (or null) hears when the device goes away; the transport
  // calls it at most once, and never after SetGoneListener(nullptr) returned.
  virtual void SetGoneListener(GoneListener *listener) = 0;

  // --- Time ---
  // The clock the driver measures its waits on.
  virtual Clock &clock() = 0;

  // The driver waits here for a completion: it holds `lock` (its own state
  // lock) and returns when `wake` was notified, when the clock reached
  // `deadline_micros`, or spuriously; it then checks its condition again. A
  // deadline that has passed (0 among them) asks only for what is due now,
  // without waiting. Completions that come from a thread of their own (libusb's
  // event thread, which notifies `wake`) need nothing more than this
  // default; an in-process device runs the completions that are due here
  // (TransferCompletedInWait, with `lock` held; it releases `lock` only while
  // it sleeps) and moves its clock on instead of sleeping on the condition.
  virtual void Wait(LinkLock &lock, LinkWake &wake,
                    uint64_t deadline_micros) {
    if (deadline_micros == 0) return;
    uint64_t now = clock().NowMicros();
    if (deadline_micros <= now) return;
    wake.wait_for(lock, std::chrono::microseconds(deadline_micros - now));
  }
};

}  // namespace kvq::driver
