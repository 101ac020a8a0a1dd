// A simulated card's USB side: its descriptors and endpoints (PIPE00
// command packets in, PIPE01 replies out, PIPE02 the sample stream), an
// in-process UsbTransport that the user-space driver opens like a real
// card's, the driver's stream transfers and when each completes, halts, and
// the USB faults a test arms. Behind it is the card model.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "driver/usb_transport.h"
#include "platform/clock.h"
#include "sim/card_log.h"
#include "sim/card_model.h"
#include "sim/fault_rules.h"
#include "sim/firmware.h"
#include "sim/simulated_card.h"

namespace kvq::sim {

// Its endpoints: PIPE00, PIPE01, PIPE02 in descriptor order.
inline constexpr uint8_t kCommandEndpoint = 0x01;
inline constexpr uint8_t kReplyEndpoint = 0x81;
inline constexpr uint8_t kStreamEndpoint = 0x82;

class StreamTransfer;

class CardUsb {
 public:
  // Command packets that cross PIPE00 go to `log` while it is on.
  CardUsb(CardModel &model, CardLog &log);
  CardUsb(const CardUsb &) = delete;
  CardUsb &operator=(const CardUsb &) = delete;

  // The device opened and its interface claimed (its endpoints' halts
  // cleared), or null with *error when it is unplugged. `self` is this
  // card's USB side, sharing the lifetime of the card it belongs to: the
  // transport and its transfers keep the card alive.
  static std::unique_ptr<driver::UsbTransport> OpenTransport(std::shared_ptr<CardUsb> self,
                                                             uint32_t *error);

  // --- The transport's calls ---
  driver::TransferResult CommandOut(uint64_t plug, const uint8_t *data, uint32_t length,
                                    uint32_t timeout_ms);
  driver::TransferResult ReplyIn(uint64_t plug, uint8_t *data, uint32_t length,
                                 uint32_t timeout_ms);
  driver::TransferStatus Status(uint64_t plug) const;
  driver::TransferStatus ClearHalt(uint64_t plug, uint8_t endpoint);
  driver::TransferStatus Submit(StreamTransfer *transfer);
  void Cancel(StreamTransfer *transfer);
  void Forget(StreamTransfer *transfer);
  void SetGoneListener(uint64_t plug, driver::GoneListener *listener);
  // The driver waits: what is due runs (the driver's lock held); in
  // real-time pace the card's time moves on to the next completion or the
  // deadline, with the lock released. A free-running card has nothing due
  // until the driver waits for it: the poll of every buffer request returns
  // here, without a call.
  void Wait(driver::LinkLock &lock, uint64_t deadline_micros) {
    if (deadline_micros == 0 && !look_back_ && free_running_) return;
    WaitForDue(lock, deadline_micros);
  }
  Clock &clock() { return clock_; }
  const driver::UsbDescription &description() const { return description_; }

  // --- A test's controls ---
  void FailTransfer(int pipe, UsbFault fault, int times, int skip);
  void Halt(int pipe) { halted_[pipe] = true; }
  // The card goes off the bus; the driver's gone listener hears of it.
  void Unplug() {
    if (model_.plugged()) Vanish();
  }
  int transfers_waiting() const { return static_cast<int>(queue_.size()); }
  int transfers(int pipe) const { return transfers_[pipe]; }

 private:
  // The card vanishes (a test's unplug, or a fault during a transfer); the
  // driver's gone listener hears of it when `tell`.
  void Vanish(bool tell = true);
  // The words `transfer` takes when it completes.
  uint64_t WordsFor(const StreamTransfer &transfer) const;
  // `words` cut to whole card packets.
  uint64_t WholePackets(uint64_t words) const;
  // Sleeps on the card's clock with the driver's lock released.
  void Sleep(driver::LinkLock &lock, uint64_t micros);
  // Wait() when something may be due.
  void WaitForDue(driver::LinkLock &lock, uint64_t deadline_micros);
  std::optional<UsbFault> TakeFault(int pipe) {
    ++transfers_[pipe];
    if (usb_faults_.empty()) return std::nullopt;
    return TakeArmedFault(pipe);
  }
  std::optional<UsbFault> TakeArmedFault(int pipe);
  // Completes the next transfer that is due; false when none is.
  bool CompleteNext(bool free_step);

  // What every completion of the free-running card reads, kept together at
  // the front.
  bool look_back_ = false;  // a transfer may be cancelled or of an earlier plug
  bool halted_[3] = {};
  bool free_running_;  // the card's pace, fixed when it is made
  uint64_t sent_words_ = 0;  // the next word of the stream the card sends
  // PIPE02: the driver's transfers (a few), in the order it submitted them.
  std::vector<StreamTransfer *> queue_;
  FaultRules<int> usb_faults_;
  int transfers_[3] = {};  // per pipe, as TakeFault counts them
  CardModel &model_;
  Clock &clock_;

  CardLog &log_;
  driver::UsbDescription description_;
  // PIPE01: the answer to the newest command only.
  bool reply_waiting_ = false;
  Reply reply_;
  driver::GoneListener *gone_listener_ = nullptr;
};

}  // namespace kvq::sim
