/*
 * Plays the USB side of the simulated card for the driver. A SimTransport, opened for one plug,
 * forwards transfers to the shared CardUsb, which has the card model answer commands, keeps one
 * pending reply and queues stream transfers. Submitting only queues: WaitForDue, entered with the
 * driver's lock held, calls CompleteNext to give transfers back one at a time. sent_words_ is the
 * stream position they share, set to 0 by a start command that leaves the stream flowing.
 * Transports and transfers carry their plug number, so those from before an unplug get kNoDevice.
 */
#include "sim/card_usb.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "protocol/build_constants.h"
#include "protocol/card_profile.h"
#include "protocol/firmware_protocol.h"
#include "protocol/system_errors.h"

namespace kvq::sim {
namespace {

constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
constexpr uint16_t kHighSpeedPacket = 512;
constexpr uint16_t kFullSpeedPacket = 64;

using driver::TransferResult;
using driver::TransferStatus;

// Folds hex digits of either case into 16 bits: "1a2B" gives 6699. Beyond four digits only the
// last four count, and another character acts as a zero digit.
uint16_t HexWord(const char *digits) {
  unsigned value = 0;
  for (const char *c = digits; *c != '\0'; ++c) {
    value <<= 4;
    if (*c >= '0' && *c <= '9') value |= static_cast<unsigned>(*c - '0');
    if (*c >= 'a' && *c <= 'f') value |= static_cast<unsigned>(*c - 'a' + 10);
    if (*c >= 'A' && *c <= 'F') value |= static_cast<unsigned>(*c - 'A' + 10);
  }
  return static_cast<uint16_t>(value);
}

// The bytes of a stream transfer: made from the signal table when the
// driver copies them out, so that they cost one copy.
class StreamData : public driver::TransferData {
 public:
  StreamData() = default;
  StreamData(const SignalTable *table, uint64_t first_byte, uint32_t size)
      : table_(table), first_byte_(first_byte), size_(size) {}
  uint32_t size() const override { return size_; }
  // offset counts from the start of this transfer, so a piecewise copy continues the signal. The
  // table is borrowed and must outlive the transfer's data.
  void CopyTo(uint8_t *dest, uint32_t offset, uint32_t n) const override {
    table_->FillBytes(first_byte_ + offset, dest, n);
  }

 private:
  const SignalTable *table_ = nullptr;
  uint64_t first_byte_ = 0;
  uint32_t size_ = 0;
};

class SimTransport : public driver::UsbTransport {
 public:
  SimTransport(std::shared_ptr<CardUsb> card, uint64_t plug)
      : card_(std::move(card)), plug_(plug) {}
  // Clears only a listener of its own plug: closing a transport from before an unplug leaves the
  // newer one's listener in place.
  ~SimTransport() override { card_->SetGoneListener(plug_, nullptr); }

  const driver::UsbDescription &description() const override { return card_->description(); }
  TransferResult BulkOut(uint8_t endpoint, const uint8_t *data, uint32_t length,
                         uint32_t timeout_ms) override {
    if (endpoint != kCommandEndpoint) return {TransferStatus::kError, 0};
    return card_->CommandOut(plug_, data, length, timeout_ms);
  }
  TransferResult BulkIn(uint8_t endpoint, uint8_t *data, uint32_t length,
                        uint32_t timeout_ms) override {
    if (endpoint != kReplyEndpoint) return {TransferStatus::kError, 0};
    return card_->ReplyIn(plug_, data, length, timeout_ms);
  }
  TransferStatus GetStatus() override { return card_->Status(plug_); }
  TransferStatus ClearHalt(uint8_t endpoint) override { return card_->ClearHalt(plug_, endpoint); }
  std::unique_ptr<driver::AsyncInTransfer> AllocateInTransfer(
      uint8_t endpoint, uint32_t length, driver::TransferListener *listener) override;
  void SetGoneListener(driver::GoneListener *listener) override {
    card_->SetGoneListener(plug_, listener);
  }
  Clock &clock() override { return card_->clock(); }
  void Wait(driver::LinkLock &lock, driver::LinkWake & /*wake*/,
            uint64_t deadline_micros) override {
    card_->Wait(lock, deadline_micros);
  }

 private:
  std::shared_ptr<CardUsb> card_;
  uint64_t plug_;
};

}  // namespace

// One asynchronous transfer on PIPE02.
class StreamTransfer : public driver::AsyncInTransfer {
 public:
  StreamTransfer(std::shared_ptr<CardUsb> owner, uint64_t of_plug, uint32_t length,
                 driver::TransferListener *to)
      : card(std::move(owner)), plug(of_plug), bytes(length), listener(to) {}
  // The queue holds bare pointers, so a transfer has to leave it before it dies.
  ~StreamTransfer() override { card->Forget(this); }
  uint32_t length() const override { return bytes; }
  TransferStatus Submit() override { return card->Submit(this); }
  void Cancel() override { card->Cancel(this); }

  std::shared_ptr<CardUsb> card;
  uint64_t plug;
  uint32_t bytes;
  driver::TransferListener *listener;
  bool cancelled = false;
  // What its last completion carried: the driver may read it until the
  // transfer is submitted again.
  StreamData data;
};

namespace {

std::unique_ptr<driver::AsyncInTransfer> SimTransport::AllocateInTransfer(
    uint8_t endpoint, uint32_t length, driver::TransferListener *listener) {
  if (endpoint != kStreamEndpoint || length == 0) return nullptr;
  return std::make_unique<StreamTransfer>(card_, plug_, length, listener);
}

}  // namespace

CardUsb::CardUsb(CardModel &model, CardLog &log)
    : free_running_(model.settings().pace == Pace::kFree),
      model_(model),
      clock_(model.clock()),
      log_(log) {
  const CardSettings &settings = model.settings();
  uint16_t packet = settings.high_speed ? kHighSpeedPacket : kFullSpeedPacket;
  description_.vendor_id = HexWord(CardVendorId);
  description_.product_id = ProfileOf(settings.generation).product_id;
  description_.interface_class = 0xff;
  // The order matters: CompleteNext and WordsFor read the stream pipe's packet size at index 2.
  // 0x02 marks bulk endpoints.
  description_.endpoints = {{kCommandEndpoint, 0x02, packet},
                            {kReplyEndpoint, 0x02, packet},
                            {kStreamEndpoint, 0x02, packet}};
  description_.speed = settings.high_speed ? driver::UsbSpeed::kHigh : driver::UsbSpeed::kFull;
}

std::unique_ptr<driver::UsbTransport> CardUsb::OpenTransport(std::shared_ptr<CardUsb> self,
                                                             uint32_t *error) {
  if (!self->model_.plugged()) {
    *error = kErrorFileNotFound;
    return nullptr;
  }
  // A halt stays on the card across opens, as on a real card.
  uint64_t plug = self->model_.plug();
  return std::make_unique<SimTransport>(std::move(self), plug);
}

void CardUsb::FailTransfer(int pipe, UsbFault fault, int times, int skip) {
  usb_faults_.Add(pipe, static_cast<uint32_t>(fault), times, skip);
}

std::optional<UsbFault> CardUsb::TakeArmedFault(int pipe) {
  std::optional<uint32_t> fault = usb_faults_.Take(pipe, SimulatedCard::kAnyPipe);
  if (!fault) return std::nullopt;
  return static_cast<UsbFault>(*fault);
}

// Unplugs the card and drops its reply and halts. Queued transfers are not completed here:
// look_back_ makes CompleteNext give them back with kNoDevice. The listener is forgotten before it
// is called, so it hears of one unplug at most once; with tell false it is forgotten without a
// call.
void CardUsb::Vanish(bool tell) {
  model_.PowerOff();
  look_back_ = true;
  reply_waiting_ = false;
  std::fill(std::begin(halted_), std::end(halted_), false);
  driver::GoneListener *listener = gone_listener_;
  gone_listener_ = nullptr;
  if (tell && listener != nullptr) listener->DeviceGone();
}

TransferResult CardUsb::CommandOut(uint64_t plug, const uint8_t *data, uint32_t length,
                                   uint32_t timeout_ms) {
  if (!model_.Alive(plug)) return {TransferStatus::kNoDevice, 0};
  if (halted_[0]) return {TransferStatus::kStall, 0};
  // Taken after the halt check, so a transfer refused by a halted pipe uses up no armed fault.
  if (std::optional<UsbFault> fault = TakeFault(0)) {
    switch (*fault) {
      case UsbFault::kStall: halted_[0] = true; return {TransferStatus::kStall, 0};
      case UsbFault::kTimeout:
        clock_.SleepMicros(uint64_t{timeout_ms} * 1000);
        return {TransferStatus::kTimedOut, 0};
      // Reports one byte too few, 4 of 5 say, and the command never reaches the firmware.
      case UsbFault::kShort: return {TransferStatus::kCompleted, length > 0 ? length - 1 : 0};
      case UsbFault::kError:
      case UsbFault::kBabble: return {TransferStatus::kError, 0};
      case UsbFault::kGone: Vanish(); return {TransferStatus::kNoDevice, 0};
      case UsbFault::kGoneError: Vanish(/*tell=*/false); return {TransferStatus::kError, 0};
    }
  }
  if (log_.on()) log_.AddCommand(data, length);
  // The card holds the answer to its newest command only, and answers every
  // command, the start of the stream included.
  model_.Command(data, length, &reply_);
  reply_waiting_ = true;
  // Asked after the firmware handled the packet, so a start that leaves no stream flowing keeps
  // the old position.
  if (length >= 2 && data[1] == CMD_START_STREAM && model_.stream().flowing()) sent_words_ = 0;
  return {TransferStatus::kCompleted, length};
}

TransferResult CardUsb::ReplyIn(uint64_t plug, uint8_t *data, uint32_t length,
                                uint32_t timeout_ms) {
  if (!model_.Alive(plug)) return {TransferStatus::kNoDevice, 0};
  if (halted_[1]) return {TransferStatus::kStall, 0};
  bool cut = false;
  if (std::optional<UsbFault> fault = TakeFault(1)) {
    switch (*fault) {
      case UsbFault::kStall: halted_[1] = true; return {TransferStatus::kStall, 0};
      case UsbFault::kTimeout:
        // Dropping the reply sends this fault into the wait below, which ends in kTimedOut; a
        // later read times out too unless a new command is sent first.
        reply_waiting_ = false;  // it never comes
        break;
      case UsbFault::kShort: cut = true; break;
      // Unlike a babble, an error leaves the reply waiting, so the next read can still fetch it.
      case UsbFault::kError: return {TransferStatus::kError, 0};
      case UsbFault::kBabble: reply_waiting_ = false; return {TransferStatus::kOverflow, 0};
      case UsbFault::kGone: Vanish(); return {TransferStatus::kNoDevice, 0};
      case UsbFault::kGoneError: Vanish(/*tell=*/false); return {TransferStatus::kError, 0};
    }
  }
  if (!reply_waiting_) {
    clock_.SleepMicros(uint64_t{timeout_ms} * 1000);
    return {TransferStatus::kTimedOut, 0};
  }
  uint32_t size = cut ? reply_.size - 1 : reply_.size;
  uint32_t n = std::min(size, length);
  std::memcpy(data, reply_.bytes.data(), n);
  reply_waiting_ = false;
  return {TransferStatus::kCompleted, n};
}

TransferStatus CardUsb::Status(uint64_t plug) const {
  return model_.Alive(plug) ? TransferStatus::kCompleted : TransferStatus::kNoDevice;
}

TransferStatus CardUsb::ClearHalt(uint64_t plug, uint8_t endpoint) {
  if (!model_.Alive(plug)) return TransferStatus::kNoDevice;
  // Indexes of halted_: 0 for commands, 1 for replies, and every other endpoint counts as the
  // stream pipe.
  int pipe = endpoint == kCommandEndpoint ? 0 : endpoint == kReplyEndpoint ? 1 : 2;
  halted_[pipe] = false;
  return TransferStatus::kCompleted;
}

TransferStatus CardUsb::Submit(StreamTransfer *transfer) {
  if (!model_.Alive(transfer->plug)) return TransferStatus::kNoDevice;
  transfer->cancelled = false;
  queue_.push_back(transfer);
  return TransferStatus::kCompleted;
}

// Marks a queued transfer and nothing more; its completion comes from a later CompleteNext. A
// transfer that already came back is not in the queue, so it gets no second completion.
void CardUsb::Cancel(StreamTransfer *transfer) {
  if (std::find(queue_.begin(), queue_.end(), transfer) != queue_.end()) {
    transfer->cancelled = true;
    look_back_ = true;
  }
}

void CardUsb::Forget(StreamTransfer *transfer) {
  queue_.erase(std::remove(queue_.begin(), queue_.end(), transfer), queue_.end());
}

void CardUsb::SetGoneListener(uint64_t plug, driver::GoneListener *listener) {
  if (listener != nullptr) {
    if (plug == model_.plug()) gone_listener_ = listener;
  } else if (plug == model_.plug()) {
    gone_listener_ = nullptr;
  }
}

// Gives back at most one transfer and says whether it did. The transfer is erased from the queue
// before finish runs its listener, and the function returns right after, because a listener that
// submits again changes the queue under the loop. free_step lets a free-running card send; a
// real-time one goes by the clock alone.
bool CardUsb::CompleteNext(bool free_step) {
  const SampleStream &stream = model_.stream();
  const bool realtime = stream.pace() == Pace::kRealtime;
  // The card sends whole packets: the words of a packet it is still filling
  // have not left it, whatever the driver's transfers ask for.
  auto available = [&]() -> uint64_t {
    // With 256-word packets, 700 words produced and 256 sent, whole packets make 512, so 256 are
    // available.
    uint64_t by = WholePackets(stream.WordsBy(clock_.NowMicros()));
    return by > sent_words_ ? by - sent_words_ : 0;
  };
  auto finish = [&](StreamTransfer *t, TransferStatus status, uint32_t bytes) {
    // Built before sent_words_ moves on, since the data starts at the old position; a word is two
    // bytes. With 0 bytes the position stays, and the next transfer carries those samples instead.
    t->data = StreamData(&stream.signal(), sent_words_ * 2, bytes);
    sent_words_ += bytes / 2;
    if (!realtime) model_.CountDelivered(bytes / 2);
    t->listener->TransferCompletedInWait(*t, status, t->data);
  };
  // Transfers of an earlier plug, and cancelled ones, come back first.
  for (auto it = queue_.begin(); look_back_ && it != queue_.end(); ++it) {
    StreamTransfer *t = *it;
    if (!model_.Alive(t->plug)) {
      queue_.erase(it);
      finish(t, TransferStatus::kNoDevice, 0);
      return true;
    }
    if (t->cancelled) {
      // What the card sent of the transfer it was filling still arrives.
      bool filling = it == queue_.begin() && realtime && stream.started();
      uint32_t bytes =
          filling ? static_cast<uint32_t>(std::min<uint64_t>(available(), WordsFor(*t)) * 2) : 0;
      queue_.erase(it);
      finish(t, TransferStatus::kCancelled, bytes);
      return true;
    }
  }
  // Cleared only once a pass finds nothing more; after each find the flag stays set for the next
  // call.
  look_back_ = false;
  if (queue_.empty()) return false;
  StreamTransfer *t = queue_.front();
  if (halted_[2]) {
    queue_.erase(queue_.begin());
    finish(t, TransferStatus::kStall, 0);
    return true;
  }
  uint64_t words = WordsFor(*t);
  if (realtime) {
    if (!stream.started() || available() < words) return false;
  } else if (!free_step || !stream.flowing()) {
    return false;
  }
  TransferStatus status = TransferStatus::kCompleted;
  uint32_t bytes = static_cast<uint32_t>(words * 2);
  // Taken only once the transfer is due, so calls that find nothing due use up no fault.
  if (std::optional<UsbFault> fault = TakeFault(2)) {
    switch (*fault) {
      case UsbFault::kStall:
        halted_[2] = true;
        status = TransferStatus::kStall;
        bytes = 0;
        break;
      case UsbFault::kTimeout: status = TransferStatus::kTimedOut; bytes = 0; break;
      case UsbFault::kError: status = TransferStatus::kError; bytes = 0; break;
      case UsbFault::kBabble: status = TransferStatus::kOverflow; bytes = 0; break;
      case UsbFault::kShort: {
        // A short packet ends the transfer after half its packets.
        uint32_t packet = description_.endpoints[2].max_packet_size;
        // With 512-byte packets, 2048 bytes become 1024; a single 512-byte packet has no whole
        // half and becomes one word.
        uint32_t half = bytes / 2 / packet * packet;
        bytes = half > 0 ? half : std::min<uint32_t>(bytes, 2);
        break;
      }
      case UsbFault::kGone:
      case UsbFault::kGoneError:
        Vanish(/*tell=*/false);  // the waiter holds the driver's lock
        // Vanish leaves the queue alone, so t is still its front; the others follow in later calls
        // with kNoDevice.
        queue_.erase(queue_.begin());
        finish(t, *fault == UsbFault::kGone ? TransferStatus::kNoDevice : TransferStatus::kError,
               0);
        return true;
    }
  }
  queue_.erase(queue_.begin());
  finish(t, status, bytes);
  return true;
}

void CardUsb::WaitForDue(driver::LinkLock &lock, uint64_t deadline_micros) {
  const bool free_running = free_running_;
  // Without transfers to give back or a halted stream pipe, a free-running
  // card has nothing due before its free step.
  if (!free_running || look_back_ || halted_[2]) {
    bool ran = false;
    while (CompleteNext(false)) ran = true;
    if (ran || deadline_micros == 0) return;
  }
  const SampleStream &stream = model_.stream();
  if (free_running) {
    // A free-running card sends as soon as the driver waits for it.
    if (CompleteNext(true)) return;
    uint64_t now = clock_.NowMicros();
    if (deadline_micros > now) Sleep(lock, deadline_micros - now);
    return;
  }
  uint64_t now = clock_.NowMicros();
  if (deadline_micros <= now) return;
  uint64_t due = kNever;
  if (!queue_.empty() && stream.started() && !halted_[2]) {
    // After 512 words, a 300-word transfer needs 812; with 256-word packets that is rounded up to
    // 1024, when the packet holding its last word is complete.
    uint64_t need = sent_words_ + WordsFor(*queue_.front());
    uint64_t packet = model_.PacketWords();
    if (need % packet != 0) need += packet - need % packet;  // sent at a packet's end
    uint64_t at = stream.TimeOfWords(need);
    // Checked back against the stream, so that a time at which the words would still be missing is
    // not taken as due.
    if (stream.WordsBy(at) >= need) due = at;
  }
  uint64_t wake = std::min(due, deadline_micros);
  if (wake > now) Sleep(lock, wake - now);
  while (CompleteNext(false)) {
  }
}

// Words this transfer takes before it ends. With 512-byte USB packets and a 300-word card packet,
// a transfer of 2048 words gets 300; one of 100 words gets 100, and the next at most the remaining
// 200.
uint64_t CardUsb::WordsFor(const StreamTransfer &transfer) const {
  // A card packet that is not whole USB packets ends in a short one, and a
  // short packet ends the transfer, as on the bus.
  const uint64_t words = transfer.bytes / 2;
  const uint64_t usb_words = description_.endpoints[2].max_packet_size / 2;
  const uint64_t packet = model_.PacketWords();
  if (usb_words == 0 || packet % usb_words == 0) return words;
  return std::min(words, packet - sent_words_ % packet);
}

uint64_t CardUsb::WholePackets(uint64_t words) const {
  return words - words % model_.PacketWords();
}

// Releases the driver's lock, which must be held on entry, for the length of the sleep; what was
// read before may be out of date afterwards.
void CardUsb::Sleep(driver::LinkLock &lock, uint64_t micros) {
  lock.unlock();
  clock_.SleepMicros(micros);
  lock.lock();
}

}  // namespace kvq::sim
