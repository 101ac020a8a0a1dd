#include "driver/card_driver.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <cstdlib>
#include <vector>

#include "platform/platform.h"
#include "protocol/driver_interface.h"
#include "protocol/little_endian.h"

namespace kvq::driver {
namespace {

// A reply nobody read (the start's: the card answers every command) may
// still be on its way; the next command waits this long for it before it
// goes out, so that it cannot answer that command. A controller that moves
// bulk packets once per frame or timer tick (dummy_hcd: a jiffy, up to 4 ms)
// delivers it well after a millisecond; a reply that is there comes at once,
// so the wait costs time only when the card sent none.
constexpr uint32_t kDrainTimeoutMs = 50;
constexpr int kMaxDrainedReplies = 1;
// Streams: the transfers on PIPE02 are planned from the stream
// (driver/stream_plan.h).
constexpr uint32_t kMaxBufferBytes = 64u << 20;
// The complete buffers the ring holds take at most this much memory (at
// least one buffer is always held).
constexpr uint64_t kMaxHeldBytes = 64u << 20;
// Completed transfers hold their bytes until the client has them; spare
// transfers, made as they are needed, stand in for them on the bus, within
// this much memory per stream and this many. Beyond that, the oldest held
// transfer's bytes move into the ring so that the transfer can go again.
constexpr uint64_t kMaxSpareBytes = 4u << 20;
constexpr uint32_t kMaxSpares = 256;
// Cancelled transfers are reaped within this time; a transport that keeps
// one longer is broken, and the driver keeps that transfer rather than free
// it under the transport's feet.
constexpr uint64_t kReapWaitMicros = 5'000'000;
// A card that did not answer GET_STATUS is asked once more after this long.
constexpr uint64_t kGoneRecheckMicros = 20'000;

int PipeOf(uint32_t code) {
  switch (code) {
    case IOCTL_GET_INFO:
    case IOCTL_WRITE_COMMAND:
    case IOCTL_GET_READY: return 0;
    case IOCTL_READ_REPLY: return 1;
    case IOCTL_STREAM_BEGIN:
    case IOCTL_STREAM_END:
    case IOCTL_READ_BUFFER:
    case IOCTL_READ_LAST_BUFFER: return 2;
    default: return kDevicePath;
  }
}

bool IsCardInterface(const UsbDescription &d) {
  const auto &e = d.endpoints;
  return e.size() == 3 && e[0].bulk() && !e[0].in() && e[1].bulk() && e[1].in() && e[2].bulk() &&
         e[2].in();
}

}  // namespace

struct CardDriver::State : public GoneListener {
  // One asynchronous transfer on PIPE02 and its completion.
  struct Slot : public TransferListener {
    State *state = nullptr;
    std::unique_ptr<AsyncInTransfer> transfer;
    bool in_flight = false;
    bool retired = false;  // out of the rotation: no memory to resubmit it
    // Held: bytes [first, first + size) of the stream, the transfer's last
    // completion, which stays valid until the transfer goes again.
    const TransferData *bytes = nullptr;
    uint64_t first = 0;
    uint32_t size = 0;
    void TransferCompleted(AsyncInTransfer &, TransferStatus status,
                           const TransferData &data) override {
      std::lock_guard<std::mutex> hold(state->mu);
      state->Completed(*this, status, data);
      state->wake.notify_all();
    }
    // The waiter that holds the lock is the one to tell, and it is awake.
    void TransferCompletedInWait(AsyncInTransfer &, TransferStatus status,
                                 const TransferData &data) override {
      state->Completed(*this, status, data);
    }
  };

  std::unique_ptr<UsbTransport> transport;
  DriverOptions options;
  uint8_t ep_command = 0, ep_reply = 0, ep_stream = 0;
  uint16_t stream_packet = 0;
  bool high_speed = false;
  const CardProfile *profile = nullptr;  // null: not a product of ours
  std::shared_ptr<CardMemory> memory;
  // A CMD_SET_PARAMETERS passed on whose reply was not read yet: what it
  // programs once the card accepts it.
  std::optional<StreamParameters> parameters_sent;

  // The lock, then what a buffer request reads, close together.
  mutable std::mutex mu;
  std::atomic<bool> gone{false};

  // The reply channel: a command whose reply nobody read leaves it owed.
  bool reply_owed = false;

  // The stream.
  bool begun = false;
  uint32_t buffer_bytes = 0;
  uint32_t ring_buffers = 0;  // slots: the buffers held, and the one filling
  struct FreeRing {
    void operator()(uint8_t *ring) const { std::free(ring); }
  };
  // The ring: where the bytes of a held transfer go when the transfer has
  // to go again before the client took them (byte p of the stream at
  // p % (ring_buffers * buffer_bytes)). Bytes before the oldest held
  // transfer's are there; the rest are in the held transfers.
  std::unique_ptr<uint8_t, FreeRing> ring;
  uint64_t received = 0;      // bytes received since the stream began
  // The same count as whole buffers, kept alongside so that no request
  // divides by the buffer size.
  uint64_t complete = 0;
  uint64_t next_read = 0;     // the oldest buffer not handed out
  uint64_t lost_samples = 0;  // overwritten before anybody read them
  bool overrun_unreported = false;
  uint32_t stream_error = 0;  // a transfer failure ended the stream
  bool stream_halted = false; // PIPE02 stalled or babbled: cleared on the next request
  int in_flight = 0;
  std::condition_variable wake;
  std::vector<std::unique_ptr<Slot>> slots;
  int active_slots = 0;  // slots not retired: the transfers kept in flight
  // Completed transfers whose bytes nobody has taken yet, in stream order,
  // and transfers ready to go; together with those in flight (and the
  // retired), every slot.
  std::vector<Slot *> held;
  std::vector<Slot *> idle;
  // Where the oldest held transfer's bytes end (none held: never), so that
  // a hand-out that frees no transfer looks at none.
  uint64_t held_front_end = UINT64_MAX;
  uint32_t spares = 0;      // slots made beyond the plan while streaming
  uint32_t max_spares = 0;
  // A waiting buffer request's own buffer: the bytes of buffer
  // `direct_index` go straight there as they arrive, and the transfers that
  // brought them go again at once.
  uint8_t *direct = nullptr;
  uint64_t direct_index = 0;
  StreamShape shape;
  StreamPlan plan;

  void DeviceGone() override {
    {
      std::lock_guard<std::mutex> hold(mu);
      gone = true;
      wake.notify_all();
    }
    // A card that comes back has its power-on parameters.
    std::lock_guard<std::mutex> hold(memory->mu);
    memory->programmed.reset();
  }

  void MarkGone() {
    std::lock_guard<std::mutex> hold(mu);
    gone = true;
    wake.notify_all();
  }

  // The error a failed transfer reports, called without `mu`. A card
  // unplugged with transfers in flight often fails them as plain transfer
  // errors before the bus says it is gone: a standard GET_STATUS tells a
  // card that is gone from one that failed a transfer.
  uint32_t Failure(TransferStatus status) {
    if (status != TransferStatus::kNoDevice && status != TransferStatus::kCompleted &&
        Answers()) {
      return kErrorIoDevice;
    }
    MarkGone();
    return kErrorDeviceNotConnected;
  }

  // Whether the card answers a standard GET_STATUS, called without `mu`. A
  // card that is there always does (its controller answers it); while the
  // bus is still noticing an unplug the request fails with a transfer error
  // rather than "no device", so a failure is asked once more a moment later
  // before it counts.
  bool Answers() {
    for (int attempt = 0; attempt < 2; ++attempt) {
      TransferStatus status = transport->GetStatus();
      if (status == TransferStatus::kCompleted) return true;
      if (status == TransferStatus::kNoDevice) return false;
      if (attempt == 0) transport->clock().SleepMicros(kGoneRecheckMicros);
    }
    return false;
  }

  // A stall halts the endpoint on the card, and babble halts the host's
  // side of it; either stays (across opens, across processes) until it is
  // cleared, so it is cleared here, by the request that met it. Called
  // without `mu`.
  void ClearHaltAfter(uint8_t endpoint, TransferStatus status) {
    if (status == TransferStatus::kStall || status == TransferStatus::kOverflow) {
      if (transport->ClearHalt(endpoint) == TransferStatus::kNoDevice) MarkGone();
    }
  }

  // A halt the stream pipe met (in a completion, where no request can be
  // made) is cleared by the next request on it, with `mu` held on entry
  // and on return.
  void ClearStreamHalt(std::unique_lock<std::mutex> &lock) {
    if (!stream_halted) return;
    lock.unlock();
    TransferStatus cleared = transport->ClearHalt(ep_stream);
    lock.lock();
    if (cleared == TransferStatus::kNoDevice) gone = true;
    if (cleared == TransferStatus::kCompleted) stream_halted = false;
  }

  // The error that ended the stream, as the request that hands it out
  // reports it: gone when the card no longer answers. `mu` held on entry and
  // on return.
  uint32_t StreamFailure(std::unique_lock<std::mutex> &lock) {
    ClearStreamHalt(lock);
    if (gone) return kErrorDeviceNotConnected;
    lock.unlock();
    bool answers = Answers();
    lock.lock();
    if (!answers) gone = true;
    return gone ? kErrorDeviceNotConnected : stream_error;
  }

  uint8_t *SlotOf(uint64_t buffer) {
    return ring.get() + (buffer % ring_buffers) * size_t{buffer_bytes};
  }

  // Where the bytes held in transfers begin: the ring has those before.
  uint64_t HeldFrom() const { return held.empty() ? received : held.front()->first; }

  // `size` more bytes received. The ring keeps the newest ring_buffers - 1
  // complete buffers: when buffer k completes, whatever older than those
  // nobody read is lost.
  void Received(uint32_t size) {
    received += size;
    complete = received / buffer_bytes;
    const uint64_t keep = ring_buffers - 1;
    if (complete > keep && next_read < complete - keep) {
      lost_samples += (complete - keep - next_read) * (buffer_bytes / 2);
      next_read = complete - keep;
      overrun_unreported = true;
    }
  }

  // Held transfers whose bytes are all handed out (or lost, or in the
  // waiting request's buffer) are free to go again.
  void Release() {
    const uint64_t done =
        std::max(next_read, direct != nullptr ? direct_index + 1 : 0) * buffer_bytes;
    size_t n = 0;
    while (n < held.size() && held[n]->first + held[n]->size <= done) {
      held[n]->bytes = nullptr;
      idle.push_back(held[n]);
      ++n;
    }
    if (n > 0) held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
    FrontChanged();
  }

  void FrontChanged() {
    held_front_end = held.empty() ? UINT64_MAX : held.front()->first + held.front()->size;
  }

  // The oldest held transfer's bytes that may still be read go into the
  // ring, and the transfer is free.
  Slot *Spill() {
    Slot *slot = held.front();
    held.erase(held.begin());
    FrontChanged();
    const uint64_t ring_bytes = uint64_t{ring_buffers} * buffer_bytes;
    uint64_t from = std::max(slot->first, next_read * buffer_bytes);
    const uint64_t to = slot->first + slot->size;
    while (from < to) {
      const uint64_t at = from % ring_bytes;
      const auto n = static_cast<uint32_t>(std::min(to - from, ring_bytes - at));
      slot->bytes->CopyTo(ring.get() + at, static_cast<uint32_t>(from - slot->first), n);
      from += n;
    }
    slot->bytes = nullptr;
    return slot;
  }

  // A transfer to submit: a free one, a new spare, or the oldest held one
  // once its bytes are in the ring. Null when there is none.
  Slot *TakeFree() {
    if (!idle.empty()) {
      Slot *slot = idle.back();
      idle.pop_back();
      return slot;
    }
    if (spares < max_spares) {
      std::unique_ptr<Slot> slot;
      try {
        slot = std::make_unique<Slot>();
        slot->state = this;
        slot->transfer = transport->AllocateInTransfer(ep_stream, plan.transfer_bytes, slot.get());
      } catch (const std::bad_alloc &) {
        slot.reset();
      }
      if (slot && slot->transfer) {
        ++spares;
        slots.push_back(std::move(slot));  // room reserved when the stream began
        return slots.back().get();
      }
      max_spares = spares;  // no memory for more: the ring takes the rest
    }
    if (!held.empty()) return Spill();
    return nullptr;
  }

  // Keeps the planned number of transfers in flight while the stream runs.
  void Refill() {
    while (in_flight < active_slots && begun && stream_error == 0 && !gone && !stopping) {
      Slot *slot = TakeFree();
      if (slot == nullptr) return;
      TransferStatus submitted = slot->transfer->Submit();
      if (submitted == TransferStatus::kCompleted) {
        slot->in_flight = true;
        ++in_flight;
      } else if (submitted == TransferStatus::kNoDevice) {
        gone = true;
        idle.push_back(slot);
      } else if (submitted == TransferStatus::kNoMemory && in_flight > 0) {
        // Another device took the machine's URB memory: go on with fewer
        // transfers rather than end the stream.
        slot->retired = true;
        --active_slots;
      } else {
        stream_error = kErrorIoDevice;
        idle.push_back(slot);
      }
    }
  }

  // A completion, with `mu` held. Its bytes stay in the transfer until they
  // are handed out; another transfer takes its place on the bus.
  void Completed(Slot &slot, TransferStatus status, const TransferData &data) {
    slot.in_flight = false;
    --in_flight;
    bool running = begun && stream_error == 0 && !gone;
    if (running && data.size() > 0 &&
        (status == TransferStatus::kCompleted || status == TransferStatus::kCancelled ||
         status == TransferStatus::kTimedOut)) {
      slot.bytes = &data;
      slot.first = received;
      slot.size = data.size();
      held.push_back(&slot);  // room reserved when the stream began
      if (held.size() == 1) FrontChanged();
      Received(slot.size);
      if (direct != nullptr && direct_index >= next_read) {
        CopyOut(slot, direct_index, direct);
      }
      Release();
    } else {
      idle.push_back(&slot);
    }
    switch (status) {
      case TransferStatus::kCompleted:
        if (running) Refill();
        break;
      case TransferStatus::kCancelled: break;
      case TransferStatus::kNoDevice: gone = true; break;
      case TransferStatus::kStall:
      case TransferStatus::kOverflow:
        stream_halted = true;
        if (running) stream_error = kErrorIoDevice;
        break;
      default:
        if (running) stream_error = kErrorIoDevice;
        break;
    }
  }

  bool stopping = false;

  // Cancels every transfer and waits until all have come back.
  void Reap(std::unique_lock<std::mutex> &lock) {
    stopping = true;
    for (auto &slot : slots) {
      if (slot->in_flight) slot->transfer->Cancel();
    }
    uint64_t deadline = transport->clock().NowMicros() + kReapWaitMicros;
    while (in_flight > 0 && transport->clock().NowMicros() < deadline) {
      transport->Wait(lock, wake, deadline);
    }
    stopping = false;
  }

  // The stream ends: transfers reaped, the ring freed.
  void EndStream(std::unique_lock<std::mutex> &lock) {
    if (begun) {
      Reap(lock);
      begun = false;
      direct = nullptr;
      for (Slot *slot : held) slot->bytes = nullptr;
      held.clear();
      idle.clear();
      FrontChanged();
      ring.reset();
    }
    // The pipes close after the stream ends: a halt left now would meet
    // the next stream, of this process or another.
    if (!gone) ClearStreamHalt(lock);
  }

  uint32_t Begin(const StreamBlock &in, std::unique_lock<std::mutex> &lock) {
    if (in.BufferSamples == 0 || in.PacketSamples == 0 || in.BufferBytes == 0 ||
        in.BufferBytes != 2 * uint64_t{in.BufferSamples} || in.BufferBytes > kMaxBufferBytes) {
      return kErrorInvalidParameter;
    }
    EndStream(lock);
    // Transfers the transport never gave back cannot be used again, nor freed.
    if (in_flight > 0) return kErrorIoDevice;
    if (gone) return kErrorDeviceNotConnected;
    if (stream_halted) return kErrorIoDevice;  // EndStream could not clear it
    buffer_bytes = in.BufferBytes;
    uint64_t keep = std::min<uint64_t>(std::max<uint32_t>(options.ring_buffers, 1),
                                       std::max<uint64_t>(kMaxHeldBytes / buffer_bytes, 1));
    ring_buffers = static_cast<uint32_t>(keep) + 1;
    size_t ring_bytes = size_t{ring_buffers} * buffer_bytes;
    ring.reset(static_cast<uint8_t *>(std::malloc(ring_bytes)));
    if (!ring) return kErrorNotEnoughMemory;
    // Touched now, so that the memory a stream takes is all taken at its
    // start and stays flat while it runs.
    std::memset(ring.get(), 0, ring_bytes);
    received = complete = next_read = lost_samples = 0;
    overrun_unreported = false;
    stream_error = 0;
    shape = StreamShape{stream_packet, 2 * in.PacketSamples,
                        ArrivingBytesPerSecond(profile, high_speed, 2 * in.PacketSamples,
                                               Programmed())};
    plan = PlanStream(shape);
    held.clear();
    idle.clear();
    FrontChanged();
    begun = true;
    while (true) {
      uint32_t error = 0;
      uint32_t submitted = SubmitPlan(&error);
      if (submitted == plan.transfers) break;
      if (error == kErrorNotEnoughMemory) {
        // usbfs has no memory left for this many: fewer or smaller
        // transfers, rather than no stream.
        if (std::optional<StreamPlan> smaller = PlanAfterNoMemory(plan, submitted, shape)) {
          if (smaller->transfers == submitted && smaller->transfer_bytes == plan.transfer_bytes) {
            plan = *smaller;
            slots.resize(submitted);
            active_slots = static_cast<int>(submitted);
            break;
          }
          Reap(lock);
          if (in_flight > 0) break;  // a transfer never came back: give up below
          plan = *smaller;
          continue;
        }
      }
      EndStream(lock);
      if (gone) return kErrorDeviceNotConnected;
      return error != 0 ? error : kErrorIoDevice;
    }
    return 0;
  }

  // The stream's CMD_SET_PARAMETERS, as far as the driver saw it.
  std::optional<StreamParameters> Programmed() const {
    std::lock_guard<std::mutex> hold(memory->mu);
    return memory->programmed;
  }

  // Makes the plan's transfers (keeping those of the right size) and
  // submits them; the number in flight, with *error set when that is short
  // of the plan.
  uint32_t SubmitPlan(uint32_t *error) {
    if (!slots.empty() && slots.front()->transfer->length() != plan.transfer_bytes) {
      slots.clear();  // none is in flight: the last stream was reaped
    }
    if (slots.size() > plan.transfers) slots.resize(plan.transfers);
    // The spares of this stream: enough to hold what the ring holds, made
    // only when a client falls behind by more than one transfer.
    const uint64_t hold_bytes = uint64_t{ring_buffers} * buffer_bytes;
    spares = 0;
    max_spares = static_cast<uint32_t>(std::min<uint64_t>(
        {(hold_bytes + plan.transfer_bytes - 1) / plan.transfer_bytes + 1,
         std::max<uint64_t>(kMaxSpareBytes / plan.transfer_bytes, 2), kMaxSpares}));
    const size_t pool = size_t{plan.transfers} + max_spares;
    slots.reserve(pool);
    held.reserve(pool);
    idle.reserve(pool);
    while (slots.size() < plan.transfers) {
      auto slot = std::make_unique<Slot>();
      slot->state = this;
      slot->transfer = transport->AllocateInTransfer(ep_stream, plan.transfer_bytes, slot.get());
      if (!slot->transfer) {
        *error = kErrorNotEnoughMemory;
        return 0;
      }
      slots.push_back(std::move(slot));
    }
    uint32_t submitted = 0;
    for (auto &slot : slots) {
      slot->retired = false;
      TransferStatus status = slot->transfer->Submit();
      if (status != TransferStatus::kCompleted) {
        if (status == TransferStatus::kNoDevice) gone = true;
        *error = status == TransferStatus::kNoMemory ? kErrorNotEnoughMemory
                 : gone                             ? kErrorDeviceNotConnected
                                                    : kErrorIoDevice;
        return submitted;
      }
      slot->in_flight = true;
      ++in_flight;
      ++submitted;
    }
    active_slots = static_cast<int>(submitted);
    return submitted;
  }

  // Copies what `slot` holds of buffer `index` into `out` (the buffer's
  // first byte).
  void CopyOut(const Slot &slot, uint64_t index, uint8_t *out) {
    const uint64_t from = index * buffer_bytes;
    const uint64_t lo = std::max(slot.first, from);
    const uint64_t hi = std::min(slot.first + slot.size, from + buffer_bytes);
    if (lo < hi) {
      slot.bytes->CopyTo(out + (lo - from), static_cast<uint32_t>(lo - slot.first),
                         static_cast<uint32_t>(hi - lo));
    }
  }

  // Copies what has arrived of buffer `index` into `out`: the part before
  // the held transfers from the ring, the rest straight from the transfers
  // that received it.
  void CopyArrived(uint64_t index, uint8_t *out) {
    const uint64_t from = index * buffer_bytes;
    const uint64_t to = std::min(from + buffer_bytes, received);
    const uint64_t in_ring = std::min(HeldFrom(), to);
    if (in_ring > from) std::memcpy(out, SlotOf(index), static_cast<size_t>(in_ring - from));
    for (const Slot *slot : held) {
      if (slot->first >= to) break;
      CopyOut(*slot, index, out);
    }
  }

  // Hands out buffer `index` (unless it went straight into `out`); the
  // transfers it emptied go again.
  uint32_t HandOut(uint64_t index, uint8_t *out, uint32_t *returned) {
    if (!(direct == out && index == direct_index)) CopyArrived(index, out);
    direct = nullptr;
    next_read = index + 1;
    *returned = buffer_bytes;
    if (held_front_end <= next_read * buffer_bytes) Release();
    if (in_flight < active_slots) Refill();
    return 0;
  }

  // A request waits for buffer `complete`, the one filling: what arrived of
  // it goes into the request's buffer now, the rest as it comes, and the
  // transfers that held it go again.
  void StartDirect(uint8_t *out) {
    direct = out;
    direct_index = complete;
    CopyArrived(direct_index, out);
    Release();
    Refill();
  }

  // A request leaves while its buffer was the direct target: what already
  // arrived of that buffer goes back into the ring, where the next request
  // finds it.
  void LeaveDirect() {
    if (direct == nullptr) return;
    const uint64_t from = direct_index * buffer_bytes;
    if (direct_index >= next_read && received > from) {
      uint64_t have = std::min<uint64_t>(received - from, buffer_bytes);
      std::memcpy(SlotOf(direct_index), direct, static_cast<size_t>(have));
    }
    direct = nullptr;
  }

  uint32_t ReadBuffer(bool newest, uint8_t *out, uint32_t out_size, uint32_t *returned,
                      std::unique_lock<std::mutex> &lock) {
    if (!begun) return kErrorNotStarted;
    if (out == nullptr || out_size < buffer_bytes) return kErrorInsufficientBuffer;
    if (stream_error != 0) return StreamFailure(lock);
    uint64_t deadline = 0;  // set when the request first has to wait
    bool polled = false;
    while (true) {
      if (gone) break;
      if (stream_error != 0 || !begun) break;
      if (overrun_unreported && polled) {
        overrun_unreported = false;
        if (!newest) {
          LeaveDirect();
          return kErrorOverwritten;
        }
      }
      if (complete > next_read && polled) {
        return HandOut(newest ? complete - 1 : next_read, out, returned);
      }
      // Nothing to hand out yet: the buffer being filled goes straight to
      // the client while the request waits for it.
      if (direct == nullptr && complete == next_read) StartDirect(out);
      if (!polled) {
        // The first round only takes what is due now.
        transport->Wait(lock, wake, 0);
        polled = true;
        continue;
      }
      if (deadline == 0) {
        deadline = transport->clock().NowMicros() + kBufferWaitMicros;
      } else if (transport->clock().NowMicros() >= deadline) {
        break;
      }
      transport->Wait(lock, wake, deadline);
    }
    LeaveDirect();
    if (gone) return kErrorDeviceNotConnected;
    if (stream_error != 0) return StreamFailure(lock);
    if (!begun) return kErrorNotStarted;
    return kErrorNotReady;
  }
};

std::unique_ptr<CardDriver> CardDriver::Create(std::unique_ptr<UsbTransport> transport,
                                               const DriverOptions &options, uint32_t *error) {
  if (!transport || !IsCardInterface(transport->description())) {
    *error = kErrorFileNotFound;
    return nullptr;
  }
  auto state = std::make_unique<State>();
  const UsbDescription &d = transport->description();
  state->ep_command = d.endpoints[0].address;
  state->ep_reply = d.endpoints[1].address;
  state->ep_stream = d.endpoints[2].address;
  state->stream_packet = d.endpoints[2].max_packet_size;
  state->high_speed = d.speed >= UsbSpeed::kHigh;
  state->profile = kvqusb::profile_for_product(d.product_id);
  state->options = options;
  state->memory = options.memory ? options.memory : std::make_shared<CardMemory>();
  state->transport = std::move(transport);
  state->transport->SetGoneListener(state.get());
  return std::unique_ptr<CardDriver>(new CardDriver(std::move(state)));
}

CardDriver::CardDriver(std::unique_ptr<State> state) : state_(std::move(state)) {}

CardDriver::~CardDriver() {
  State &s = *state_;
  {
    std::unique_lock<std::mutex> lock(s.mu);
    s.EndStream(lock);
    s.Reap(lock);
  }
  s.transport->SetGoneListener(nullptr);
  bool stuck = false;
  {
    std::lock_guard<std::mutex> hold(s.mu);
    stuck = s.in_flight > 0;
  }
  if (stuck) {
    // A transfer the transport never gave back may still complete: its
    // listener, the state it locks and the transport whose event thread
    // would run it all stay alive, rather than be freed under it.
    (void)state_.release();
    return;
  }
  s.slots.clear();
  s.transport.reset();
}

bool CardDriver::gone() const {
  std::lock_guard<std::mutex> hold(state_->mu);
  return state_->gone;
}

StreamPlan CardDriver::stream_plan() const {
  std::lock_guard<std::mutex> hold(state_->mu);
  return state_->plan;
}

int CardDriver::transfers_in_flight() const {
  std::lock_guard<std::mutex> hold(state_->mu);
  return state_->in_flight;
}

uint32_t CardDriver::ClearHalts() {
  State &s = *state_;
  if (s.gone) return kErrorDeviceNotConnected;
  for (uint8_t endpoint : {s.ep_command, s.ep_reply, s.ep_stream}) {
    TransferStatus cleared = s.transport->ClearHalt(endpoint);
    if (cleared == TransferStatus::kNoDevice) {
      s.MarkGone();
      return kErrorDeviceNotConnected;
    }
    if (cleared != TransferStatus::kCompleted) return kErrorIoDevice;
  }
  return 0;
}

void CardDriver::StreamPipeClosed() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->EndStream(lock);
}

uint32_t CardDriver::Control(int pipe, uint32_t code, const void *in, uint32_t in_size, void *out,
                             uint32_t out_size, uint32_t *returned) {
  State &s = *state_;
  const auto *input = static_cast<const uint8_t *>(in);
  auto *output = static_cast<uint8_t *>(out);
  if (input == nullptr) in_size = 0;
  if (output == nullptr) out_size = 0;
  *returned = 0;
  if (s.gone) return kErrorDeviceNotConnected;
  if (pipe == kDevicePath || PipeOf(code) != pipe) return kErrorInvalidFunction;

  switch (code) {
    case IOCTL_WRITE_COMMAND: {
      if (in_size == 0 || in_size > kMaxCommandSize) return kErrorInvalidParameter;
      // A reply that nobody read (the start's, or one that came too late)
      // must not answer this command.
      if (s.reply_owed) {
        uint8_t stale[kReplySize];
        for (int i = 0; i < kMaxDrainedReplies; ++i) {
          TransferResult drained = s.transport->BulkIn(s.ep_reply, stale, sizeof stale, kDrainTimeoutMs);
          if (drained.status == TransferStatus::kNoDevice) return s.Failure(drained.status);
          // A halt on the reply pipe would fail this command's own reply.
          s.ClearHaltAfter(s.ep_reply, drained.status);
          if (drained.status != TransferStatus::kCompleted) break;
        }
        s.reply_owed = false;
      }
      // The stream the card is being programmed for, once it accepts.
      s.parameters_sent = s.profile != nullptr
                              ? DecodeSetParameters(*s.profile, input, in_size)
                              : std::nullopt;
      TransferResult sent = s.transport->BulkOut(s.ep_command, input, in_size, kCommandTimeoutMs);
      s.ClearHaltAfter(s.ep_command, sent.status);
      if (sent.status != TransferStatus::kCompleted) return s.Failure(sent.status);
      if (sent.actual_length != in_size) return kErrorIoDevice;
      s.reply_owed = true;
      return 0;
    }
    case IOCTL_READ_REPLY: {
      if (out_size == 0) return kErrorInvalidParameter;
      uint8_t reply[kReplySize];
      TransferResult got = s.transport->BulkIn(s.ep_reply, reply, sizeof reply, kCommandTimeoutMs);
      s.ClearHaltAfter(s.ep_reply, got.status);
      if (got.status != TransferStatus::kCompleted) return s.Failure(got.status);
      // The newest command's reply was read (or it never comes): either
      // way nothing more is owed for it.
      s.reply_owed = false;
      if (got.actual_length == 0) return kErrorIoDevice;
      if (s.parameters_sent) {
        if (reply[0] == 0) {
          std::lock_guard<std::mutex> hold(s.memory->mu);
          s.memory->programmed = s.parameters_sent;
        }
        s.parameters_sent.reset();
      }
      uint32_t n = std::min(got.actual_length, out_size);
      std::memcpy(output, reply, n);
      *returned = n;
      return 0;
    }
    case IOCTL_GET_INFO: {
      if (in_size != kInfoBlockSize || out_size != kInfoBlockSize) return kErrorInvalidParameter;
      TransferStatus alive = s.transport->GetStatus();
      if (alive != TransferStatus::kCompleted) return s.Failure(alive);
      uint8_t words[kInfoBlockSize];
      StoreLe32(words, s.options.version_word);
      StoreLe32(words + 4, s.high_speed ? 1u : 0u);
      std::memcpy(output, words, sizeof words);
      *returned = kInfoBlockSize;
      return 0;
    }
    case IOCTL_GET_READY: {
      if (in_size != kReadyBlockSize || out_size != kReadyBlockSize) return kErrorInvalidParameter;
      uint8_t block[kReadyBlockSize];
      std::memcpy(block, input, sizeof block);
      {
        std::unique_lock<std::mutex> lock(s.mu);
        block[0] = s.begun && s.stream_error == 0 && s.active_slots > 0 &&
                           s.in_flight == s.active_slots
                       ? 1
                       : 0;
      }
      std::memcpy(output, block, sizeof block);
      *returned = kReadyBlockSize;
      return 0;
    }
    case IOCTL_STREAM_BEGIN:
    case IOCTL_STREAM_END: {
      if (in_size != sizeof(StreamBlock) || out_size != sizeof(StreamBlock)) {
        return kErrorInvalidParameter;
      }
      StreamBlock block;
      std::memcpy(&block, input, sizeof block);
      std::unique_lock<std::mutex> lock(s.mu);
      if (code == IOCTL_STREAM_BEGIN) {
        uint32_t error = s.Begin(block, lock);
        if (error != 0) return error;
        block.StreamCount1 = 0;
        block.StreamCount2 = 0;
      } else {
        uint64_t received = 0, lost = 0;
        if (s.begun) {
          // What is due by now still counts.
          s.transport->Wait(lock, s.wake, 0);
          s.EndStream(lock);
          received = s.received / 2;
          lost = s.lost_samples;
        }
        if (s.gone) return kErrorDeviceNotConnected;
        block.StreamCount1 = static_cast<uint32_t>(received);
        block.StreamCount2 = static_cast<uint32_t>(lost);
      }
      std::memcpy(output, &block, sizeof block);
      *returned = sizeof block;
      return 0;
    }
    case IOCTL_READ_BUFFER:
    case IOCTL_READ_LAST_BUFFER: {
      std::unique_lock<std::mutex> lock(s.mu);
      return s.ReadBuffer(code == IOCTL_READ_LAST_BUFFER, output, out_size, returned, lock);
    }
    default: return kErrorInvalidFunction;
  }
}

}  // namespace kvq::driver
