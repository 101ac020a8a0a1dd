#include "driver/card_driver.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "driver/card_link.h"
#include "driver/command_pipes.h"
#include "driver/stream_ring.h"
#include "driver/stream_transfers.h"
#include "protocol/driver_interface.h"
#include "protocol/system_errors.h"

namespace kvq::driver {
namespace {

// Streams: the transfers on PIPE02 are planned from the stream
// (driver/stream_plan.h).
constexpr uint32_t kMaxBufferBytes = 64u << 20;
// The complete buffers the ring keeps take at most this much memory (at
// least one buffer is always kept).
constexpr uint64_t kMaxKeptBytes = 64u << 20;

constexpr int PipeOf(uint32_t code) {
  switch (code) {
    case IOCTL_GET_INFO:
    case IOCTL_WRITE_COMMAND:
    case IOCTL_GET_READY: return kCommandPipe;
    case IOCTL_READ_REPLY: return kReplyPipe;
    case IOCTL_STREAM_BEGIN:
    case IOCTL_STREAM_END:
    case IOCTL_READ_BUFFER:
    case IOCTL_READ_LAST_BUFFER: return kStreamPipe;
    default: return kDevicePath;
  }
}

// Buffer reads are taken before the others, on the stream pipe that this
// table gives them.
static_assert(PipeOf(IOCTL_READ_BUFFER) == kStreamPipe &&
              PipeOf(IOCTL_READ_LAST_BUFFER) == kStreamPipe);

bool IsCardInterface(const UsbDescription &d) {
  const auto &e = d.endpoints;
  return e.size() == 3 && e[0].bulk() && !e[0].in() && e[1].bulk() && e[1].in() && e[2].bulk() &&
         e[2].in();
}

}  // namespace

// The driver's pieces, and the stream that ties the ring to its transfers.
struct CardDriver::State : public TransferSink {
  State(std::unique_ptr<UsbTransport> t, const DriverOptions &options)
      : link(std::move(t), options.memory),
        transfers(link, link.transport().description().endpoints[2].address, this),
        description(link.transport().description()),
        profile(kvqusb::profile_for_product(description.product_id)),
        high_speed(description.speed >= UsbSpeed::kHigh),
        ring_buffers(options.ring_buffers),
        commands(link, description.endpoints[0].address, description.endpoints[1].address,
                 profile, options.version_word, high_speed) {}

  // What a buffer request reads, in the order it reads it.
  CardLink link;
  bool begun = false;
  uint32_t stream_error = 0;  // a transfer failure ended the stream
  bool stream_halted = false; // PIPE02 stalled or babbled: cleared on the next request
  StreamRing ring;
  StreamTransfers transfers;

  const UsbDescription description;
  const CardProfile *profile;  // null: not a product of ours
  const bool high_speed;
  const uint32_t ring_buffers;  // the buffers the ring keeps
  CommandPipes commands;
  StreamShape shape;
  StreamPlan plan;

  uint8_t stream_endpoint() const { return description.endpoints[2].address; }
  bool running() const { return begun && stream_error == 0 && !link.gone; }

  // Tops up the bus while the stream runs; `link.mu` held.
  void Refill() {
    if (!transfers.Missing() || !running()) return;
    switch (transfers.Refill(ring)) {
      case StreamTransfers::Outcome::kGoing: break;
      case StreamTransfers::Outcome::kGone: link.gone = true; break;
      case StreamTransfers::Outcome::kFailed: stream_error = kErrorIoDevice; break;
    }
  }

  // A completion, with `link.mu` held. Its bytes stay in the transfer until
  // they are handed out; another transfer takes its place on the bus.
  void Completed(TransferSlot &slot, TransferStatus status, const TransferData &data) override {
    transfers.Returned(slot);
    const bool was_running = running();
    if (was_running && data.size() > 0 &&
        (status == TransferStatus::kCompleted || status == TransferStatus::kCancelled ||
         status == TransferStatus::kTimedOut)) {
      ring.Hold(&slot, data, &transfers.freed());
    } else {
      transfers.Free(&slot);
    }
    switch (status) {
      case TransferStatus::kCompleted:
        if (was_running) Refill();
        break;
      case TransferStatus::kCancelled: break;
      case TransferStatus::kNoDevice: link.gone = true; break;
      case TransferStatus::kStall:
      case TransferStatus::kOverflow:
        stream_halted = true;
        if (was_running) stream_error = kErrorIoDevice;
        break;
      default:
        if (was_running) stream_error = kErrorIoDevice;
        break;
    }
  }

  // A halt the stream pipe met (in a completion, where no request can be
  // made) is cleared by the next request on it, with `link.mu` held on
  // entry and on return.
  void ClearStreamHalt(LinkLock &lock) {
    if (!stream_halted) return;
    lock.unlock();
    TransferStatus cleared = link.transport().ClearHalt(stream_endpoint());
    lock.lock();
    if (cleared == TransferStatus::kNoDevice) link.gone = true;
    if (cleared == TransferStatus::kCompleted) stream_halted = false;
  }

  // The error that ended the stream, as the request that hands it out
  // reports it: gone when the card no longer answers. `link.mu` held on
  // entry and on return.
  uint32_t StreamFailure(LinkLock &lock) {
    ClearStreamHalt(lock);
    if (link.gone) return kErrorDeviceNotConnected;
    lock.unlock();
    bool answers = link.Answers();
    lock.lock();
    if (!answers) link.gone = true;
    return link.gone ? kErrorDeviceNotConnected : stream_error;
  }

  // The stream ends: transfers reaped, the ring freed.
  void EndStream(LinkLock &lock) {
    if (begun) {
      transfers.Reap(lock);
      begun = false;
      ring.End();
      transfers.Forget();
    }
    // The pipes close after the stream ends: a halt left now would meet
    // the next stream, of this process or another.
    if (!link.gone) ClearStreamHalt(lock);
  }

  // The stream's CMD_SET_PARAMETERS, as far as the driver saw it.
  std::optional<StreamParameters> Programmed() {
    std::lock_guard<std::mutex> hold(link.memory().mu);
    return link.memory().programmed;
  }

  uint32_t Begin(const StreamBlock &in, LinkLock &lock) {
    if (in.BufferSamples == 0 || in.PacketSamples == 0 || in.BufferBytes == 0 ||
        in.BufferBytes != 2 * uint64_t{in.BufferSamples} || in.BufferBytes > kMaxBufferBytes) {
      return kErrorInvalidParameter;
    }
    EndStream(lock);
    // Transfers the transport never gave back cannot be used again, nor freed.
    if (transfers.in_flight() > 0) return kErrorIoDevice;
    if (link.gone) return kErrorDeviceNotConnected;
    if (stream_halted) return kErrorIoDevice;  // EndStream could not clear it
    const uint32_t buffer_bytes = in.BufferBytes;
    const auto keep = static_cast<uint32_t>(
        std::min<uint64_t>(std::max<uint32_t>(ring_buffers, 1),
                           std::max<uint64_t>(kMaxKeptBytes / buffer_bytes, 1)));
    shape = StreamShape{description.endpoints[2].max_packet_size, 2 * in.PacketSamples,
                        ArrivingBytesPerSecond(profile, high_speed, 2 * in.PacketSamples,
                                               Programmed())};
    plan = PlanStream(shape);
    const uint64_t kept_bytes = uint64_t{keep + 1} * buffer_bytes;
    if (!ring.Begin(buffer_bytes, keep,
                    size_t{plan.transfers} + StreamTransfers::MaxSpares(plan, kept_bytes))) {
      return kErrorNotEnoughMemory;
    }
    stream_error = 0;
    begun = true;
    while (true) {
      uint32_t error = 0;
      uint32_t submitted = transfers.Submit(plan, kept_bytes, &error);
      if (submitted == plan.transfers) break;
      if (error == kErrorNotEnoughMemory) {
        // usbfs has no memory left for this many: fewer or smaller
        // transfers, rather than no stream.
        if (std::optional<StreamPlan> smaller = PlanAfterNoMemory(plan, submitted, shape)) {
          if (smaller->transfers == submitted && smaller->transfer_bytes == plan.transfer_bytes) {
            plan = *smaller;
            transfers.KeepSubmitted(submitted);
            break;
          }
          transfers.Reap(lock);
          if (transfers.in_flight() > 0) break;  // a transfer never came back: give up below
          plan = *smaller;
          continue;
        }
      }
      EndStream(lock);
      if (link.gone) return kErrorDeviceNotConnected;
      return error != 0 ? error : kErrorIoDevice;
    }
    return 0;
  }

  // Nothing to hand out yet: the buffer being filled goes straight to the
  // client while the request waits for it. A request for the newest buffer
  // does that only when a transfer is shorter than a buffer: a longer one
  // completes several at once, and the newest of them is the one it wants.
  void GoDirect(bool newest, uint8_t *out) {
    if (newest && plan.transfer_bytes > ring.buffer_bytes()) return;
    ring.StartDirect(out, &transfers.freed());
    Refill();
  }

  uint32_t ReadBuffer(bool newest, uint8_t *out, uint32_t out_size, uint32_t *returned,
                      LinkLock &lock) {
    if (!begun) return kErrorNotStarted;
    if (out == nullptr || out_size < ring.buffer_bytes()) return kErrorInsufficientBuffer;
    if (stream_error != 0) return StreamFailure(lock);
    UsbTransport &transport = link.transport();
    if (!link.gone) {
      if (!ring.direct() && !ring.HasComplete()) GoDirect(newest, out);
      // The first round only takes what is due now.
      transport.Wait(lock, link.wake, 0);
      uint64_t deadline = 0;  // set when the request first has to wait
      while (!link.gone && stream_error == 0 && begun) {
        // An overrun is reported once, to the next request for the oldest
        // buffer; a request for the newest one passes it by.
        if (ring.TakeOverrun() && !newest) {
          ring.LeaveDirect();
          return kErrorOverwritten;
        }
        if (ring.HasComplete()) {
          ring.HandOut(newest ? ring.NewestIndex() : ring.NextIndex(), out, &transfers.freed());
          *returned = ring.buffer_bytes();
          Refill();
          return 0;
        }
        if (!ring.direct()) GoDirect(newest, out);
        if (deadline == 0) {
          deadline = transport.clock().NowMicros() + kBufferWaitMicros;
        } else if (transport.clock().NowMicros() >= deadline) {
          break;
        }
        transport.Wait(lock, link.wake, deadline);
      }
    }
    ring.LeaveDirect();
    if (link.gone) return kErrorDeviceNotConnected;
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
  auto state = std::make_unique<State>(std::move(transport), options);
  state->link.transport().SetGoneListener(&state->link);
  return std::unique_ptr<CardDriver>(new CardDriver(std::move(state)));
}

CardDriver::CardDriver(std::unique_ptr<State> state) : state_(std::move(state)) {}

CardDriver::~CardDriver() {
  State &s = *state_;
  {
    LinkLock lock(s.link.mu);
    s.EndStream(lock);
    s.transfers.Reap(lock);
  }
  s.link.transport().SetGoneListener(nullptr);
  bool stuck = false;
  {
    std::lock_guard<LinkMutex> hold(s.link.mu);
    stuck = s.transfers.in_flight() > 0;
  }
  if (stuck) {
    // A transfer the transport never gave back may still complete: its
    // listener, the state it locks and the transport whose event thread
    // would run it all stay alive, rather than be freed under it.
    (void)state_.release();
    return;
  }
  s.transfers.Destroy();
  s.link.CloseTransport();
}

bool CardDriver::gone() const { return state_->link.gone; }

StreamPlan CardDriver::stream_plan() const {
  std::lock_guard<LinkMutex> hold(state_->link.mu);
  return state_->plan;
}

int CardDriver::transfers_in_flight() const {
  std::lock_guard<LinkMutex> hold(state_->link.mu);
  return state_->transfers.in_flight();
}

uint32_t CardDriver::ClearHalts() {
  State &s = *state_;
  if (s.link.gone) return kErrorDeviceNotConnected;
  for (const EndpointDescriptor &endpoint : s.description.endpoints) {
    TransferStatus cleared = s.link.transport().ClearHalt(endpoint.address);
    if (cleared == TransferStatus::kNoDevice) {
      s.link.MarkGone();
      return kErrorDeviceNotConnected;
    }
    if (cleared != TransferStatus::kCompleted) return kErrorIoDevice;
  }
  return 0;
}

void CardDriver::StreamPipeClosed() {
  LinkLock lock(state_->link.mu);
  state_->EndStream(lock);
}

uint32_t CardDriver::Control(int pipe, uint32_t code, const void *in, uint32_t in_size, void *out,
                             uint32_t out_size, uint32_t *returned) {
  State &s = *state_;
  const auto *input = static_cast<const uint8_t *>(in);
  auto *output = static_cast<uint8_t *>(out);
  *returned = 0;
  if (code == IOCTL_READ_BUFFER || code == IOCTL_READ_LAST_BUFFER) {
    // The request that every buffer makes comes first, on its own.
    if (s.link.gone) return kErrorDeviceNotConnected;
    if (pipe != kStreamPipe) return kErrorInvalidFunction;
    // A buffer's copy pushes the driver's own state out of the nearest
    // cache; what the request reads next is asked for at once, together,
    // rather than one line after the other.
    s.ring.Prefetch();
    __builtin_prefetch(&s.transfers);
    __builtin_prefetch(&s.link.transport());
    LinkLock lock(s.link.mu);
    return s.ReadBuffer(code == IOCTL_READ_LAST_BUFFER, output, out_size, returned, lock);
  }
  if (input == nullptr) in_size = 0;
  if (output == nullptr) out_size = 0;
  if (s.link.gone) return kErrorDeviceNotConnected;
  if (pipe == kDevicePath || PipeOf(code) != pipe) return kErrorInvalidFunction;

  switch (code) {
    case IOCTL_WRITE_COMMAND: return s.commands.Write(input, in_size);
    case IOCTL_READ_REPLY: return s.commands.ReadReply(output, out_size, returned);
    case IOCTL_GET_INFO: return s.commands.Info(in_size, output, out_size, returned);
    case IOCTL_GET_READY: {
      if (in_size != kReadyBlockSize || out_size != kReadyBlockSize) return kErrorInvalidParameter;
      uint8_t block[kReadyBlockSize];
      std::memcpy(block, input, sizeof block);
      {
        std::lock_guard<LinkMutex> hold(s.link.mu);
        block[0] = s.begun && s.stream_error == 0 && s.transfers.active() > 0 &&
                           s.transfers.in_flight() == s.transfers.active()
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
      LinkLock lock(s.link.mu);
      if (code == IOCTL_STREAM_BEGIN) {
        uint32_t error = s.Begin(block, lock);
        if (error != 0) return error;
        block.StreamCount1 = 0;
        block.StreamCount2 = 0;
      } else {
        uint64_t received = 0, lost = 0;
        if (s.begun) {
          // What is due by now still counts.
          s.link.transport().Wait(lock, s.link.wake, 0);
          s.EndStream(lock);
          received = s.ring.received_bytes() / 2;
          lost = s.ring.lost_samples();
        }
        if (s.link.gone) return kErrorDeviceNotConnected;
        block.StreamCount1 = static_cast<uint32_t>(received);
        block.StreamCount2 = static_cast<uint32_t>(lost);
      }
      std::memcpy(output, &block, sizeof block);
      *returned = sizeof block;
      return 0;
    }
    default: return kErrorInvalidFunction;
  }
}

}  // namespace kvq::driver
