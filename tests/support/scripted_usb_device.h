// A card's USB interface whose behaviour a test or a fuzz target scripts, for
// the user-space driver (driver/card_driver.h) on its own, with no simulated
// card behind it:
// - commands: every command is answered, in order, by a reply of its status
//   byte and its own opcode; the replies queue up as a card's endpoint would
//   hold them;
// - the stream: each transfer carries the next bytes of one endless stream
//   whose content is a function of the byte's position in it, so that every
//   byte a driver hands out shows where it came from;
// - completions come one of two ways: from an event thread of the device's
//   own while the test lets words flow (StartFeeder and Send, the way
//   libusb's event thread delivers them), or inside Wait on the waiting
//   thread, one at a time as a script says (CompleteInWait, the way the
//   simulated card's in-process device runs them);
// - faults: the device going away, the machine's URB memory running out, and
//   transfers asked back that never come back.
// Each transfer keeps its last completion's bytes until it is submitted
// again, as a real transfer's buffer does.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "driver/usb_transport.h"
#include "platform/clock.h"

namespace kvq::testing {

// The content of the stream: writes its bytes [position, position + n) to
// `dest`.
using StreamContent = void (*)(uint64_t position, uint8_t *dest, uint32_t n);

// 16-bit little-endian counter words: byte p belongs to word p / 2, whose
// value is p / 2 modulo 65536.
void CounterWords(uint64_t position, uint8_t *dest, uint32_t n);

// Bytes [start, start + size) of the stream, made when they are copied out.
class StreamBytes final : public driver::TransferData {
 public:
  StreamBytes() = default;
  StreamBytes(StreamContent content, uint64_t start, uint32_t size)
      : content_(content), start_(start), size_(size) {}
  uint32_t size() const override { return size_; }
  void CopyTo(uint8_t *dest, uint32_t offset, uint32_t n) const override;

 private:
  StreamContent content_ = CounterWords;
  uint64_t start_ = 0;
  uint32_t size_ = 0;
};

class ScriptedUsbDevice;

class ScriptedTransfer final : public driver::AsyncInTransfer {
 public:
  ScriptedTransfer(ScriptedUsbDevice *device, uint32_t length, driver::TransferListener *listener)
      : device_(device), length_(length), listener_(listener) {}
  ~ScriptedTransfer() override;
  uint32_t length() const override { return length_; }
  driver::TransferStatus Submit() override;
  void Cancel() override;

 private:
  friend class ScriptedUsbDevice;
  ScriptedUsbDevice *device_;
  uint32_t length_;
  driver::TransferListener *listener_;
  bool cancelled_ = false;
  StreamBytes received_;  // the last completion's, kept until the next submit
};

class ScriptedUsbDevice : public driver::UsbTransport {
 public:
  // The three bulk endpoints of a card's interface 0: command OUT, reply IN,
  // stream IN.
  static std::vector<driver::EndpointDescriptor> CardEndpoints(uint16_t packet = 512);

  // A device of the first generation's product unless told otherwise; a
  // product no card has leaves the driver without a profile.
  explicit ScriptedUsbDevice(std::vector<driver::EndpointDescriptor> endpoints = CardEndpoints(),
                             uint16_t product = DefaultProduct(),
                             driver::UsbSpeed speed = driver::UsbSpeed::kHigh,
                             StreamContent content = CounterWords);
  ~ScriptedUsbDevice() override;

  // --- Commands ---
  // The status byte of the next command's reply (then 0 again).
  void SetNextStatus(uint8_t status);
  // The commands sent, in order.
  std::vector<std::vector<uint8_t>> commands() const;

  // --- Completions from an event thread of the device's own ---
  // Starts and stops that thread. It completes a transfer asked back
  // (cancelled, no bytes), every transfer once the device is gone (no
  // device), and the oldest transfer, whole, once the words it carries were
  // let flow.
  void StartFeeder();
  void StopFeeder();
  // Lets `words` more 16-bit words of the stream flow.
  void Send(uint64_t words);
  // Whether every word let flow was delivered and its completion has run;
  // false when that did not happen within a bound (the driver stopped
  // submitting transfers).
  bool WaitDelivered();

  // --- Completions inside Wait, on the waiting thread ---
  // How the oldest transfer in flight ends, given its length: its status,
  // the bytes it carries (kept only for a completion, a timeout or a
  // cancellation) and how far the clock then moves on.
  struct Completion {
    driver::TransferStatus status = driver::TransferStatus::kCompleted;
    uint32_t size = 0;
    uint64_t then_micros = 0;
  };
  // Nothing: no completion is due (the clock moves on to the deadline).
  using Script = std::function<std::optional<Completion>(uint32_t length)>;
  // From now on each Wait completes one transfer on the waiting thread
  // (TransferCompletedInWait): a transfer asked back first, else the oldest
  // as `script` says; when neither is due, the clock moves on to the
  // deadline instead. An empty script only gives cancelled transfers back.
  void CompleteInWait(Script script);

  // --- Faults ---
  // The device goes away: its gone listener hears it, submits and status
  // requests answer "no device".
  void Vanish();
  // The machine's URB memory: a submit beyond `bytes` in flight fails as
  // usbfs fails it.
  void LimitUrbMemory(uint64_t bytes);
  // Transfers asked back are never given back (a broken host controller, a
  // stuck kernel).
  void KeepCancelledTransfers();
  // No more than `count` transfers can be allocated in all: the next ones
  // cannot be had.
  void LimitAllocations(size_t count);
  // Completes every transfer still in flight, on the calling thread as an
  // event thread would (TransferCompleted), with `status` and no bytes.
  void CompleteLeftBehind(driver::TransferStatus status);
  // `*destroyed` becomes true when the device is destroyed.
  void TellWhenDestroyed(bool *destroyed);

  // --- What happened ---
  // The lengths of the transfers allocated, in order.
  const std::vector<uint32_t> &allocated() const { return allocated_; }
  // Transfers in flight (submitted and not completed).
  int pending() const;
  // Stream bytes carried by completions so far.
  uint64_t delivered_bytes() const;

  // --- UsbTransport ---
  const driver::UsbDescription &description() const override { return description_; }
  driver::TransferResult BulkOut(uint8_t endpoint, const uint8_t *data, uint32_t length,
                                 uint32_t timeout_ms) override;
  driver::TransferResult BulkIn(uint8_t endpoint, uint8_t *data, uint32_t length,
                                uint32_t timeout_ms) override;
  driver::TransferStatus GetStatus() override;
  driver::TransferStatus ClearHalt(uint8_t endpoint) override;
  std::unique_ptr<driver::AsyncInTransfer> AllocateInTransfer(
      uint8_t endpoint, uint32_t length, driver::TransferListener *listener) override;
  void SetGoneListener(driver::GoneListener *listener) override;
  Clock &clock() override { return clock_; }
  void Wait(driver::LinkLock &lock, driver::LinkWake &wake,
            uint64_t deadline_micros) override;

 private:
  friend class ScriptedTransfer;
  static uint16_t DefaultProduct();
  driver::TransferStatus Queue(ScriptedTransfer *t);
  void Forget(ScriptedTransfer *t);
  void Cancel(ScriptedTransfer *t);
  void Feed();
  ScriptedTransfer *Due();  // the feeder's next completion; `mu_` held
  bool GivesBack(const ScriptedTransfer *t) const { return t->cancelled_ && !keep_cancelled_; }
  // Keeps the transfer's bytes, `size` of the stream, and accounts them;
  // `mu_` held.
  const StreamBytes &Receive(ScriptedTransfer *t, uint32_t size);

  driver::UsbDescription description_;
  StreamContent content_;
  VirtualClock clock_{1'000'000};
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::vector<uint8_t>> replies_;
  std::vector<std::vector<uint8_t>> commands_;
  uint8_t next_status_ = 0;
  std::vector<uint32_t> allocated_;
  size_t allocation_limit_ = SIZE_MAX;
  std::condition_variable delivered_;
  bool completing_ = false;  // the feeder runs a completion
  // The transfers not yet destroyed: a transfer the driver leaves behind
  // stays reachable through its device.
  std::vector<ScriptedTransfer *> alive_;
  std::deque<ScriptedTransfer *> pending_;
  uint64_t allowed_bytes_ = 0;
  uint64_t sent_bytes_ = 0;
  uint64_t urb_memory_ = UINT64_MAX;
  bool gone_ = false;
  bool keep_cancelled_ = false;
  bool in_wait_ = false;
  Script script_;
  bool stop_ = false;
  driver::GoneListener *gone_listener_ = nullptr;
  bool *destroyed_ = nullptr;
  std::thread feeder_;
};

}  // namespace kvq::testing
