// The card's stream pipe as the hardware moves it, for a card that sits on a
// real or emulated bus (the emulated card of the USB tests, kvqusb-gadget):
//
// - The card makes its samples at the programmed rate, whoever reads them.
//   Card packet k (the programmed packet size) is taken into the card's
//   FIFO when its first word is made, if the FIFO has room for all of it;
//   otherwise the whole packet is dropped and counted (the second counter
//   of the CMD_STOP reply).
// - A packet leaves the FIFO in USB packets (the endpoint's wMaxPacketSize)
//   as soon as each one's words exist and a host transfer is waiting for
//   them. Where the card packet is not a multiple of the USB packet, its last
//   USB packet is short, and a short packet ends the host's transfer, as on
//   the bus. A USB packet larger than what the transfer still takes is
//   babble: the transfer ends with what fitted.
// - Time moves only when the owner says so (Advance). A thread that comes
//   late replays what happened in between in the order it happened: the
//   transfers that were waiting took the samples as they were made, and
//   only what they could not take filled the FIFO.
//
// Not thread-safe: the owner holds its own lock around every call.
#pragma once

#include <cstdint>
#include <deque>

#include "sim/firmware.h"
#include "sim/simulated_card.h"

namespace kvq::sim {

// A real card's FIFO holds a few KiB; 16 KiB is 0.65 ms of the fastest
// stream.
inline constexpr uint32_t kDefaultFifoBytes = 16 * 1024;

struct CardFifoOptions {
  uint32_t fifo_bytes = kDefaultFifoBytes;  // at least one card packet is always held
  uint16_t usb_packet = 512;                // the stream endpoint's wMaxPacketSize
  // Words exist as soon as a transfer asks for them (the card as fast as
  // the host reads); nothing is ever dropped.
  bool free_running = false;
};

// A host transfer that ended: the bytes it holds, and whether it ended in
// babble (a USB packet did not fit).
struct FifoCompletion {
  uint64_t id = 0;
  uint32_t bytes = 0;
  bool babble = false;
};

class CardFifo {
 public:
  // The firmware gives the programmed packet and the sample stream; it must
  // outlive the FIFO.
  CardFifo(const Firmware &firmware, const CardFifoOptions &options);

  // CMD_START_STREAM was accepted: a new stream, with the packet size
  // programmed now; nothing sent, nothing dropped, the FIFO empty. Transfers
  // still queued stay queued.
  void Restart();

  // The host queues a transfer of `length` bytes into `buffer` (which stays
  // valid until the transfer completes or is cancelled) at time `now`. Its
  // id, never 0.
  uint64_t Queue(uint8_t *buffer, uint32_t length, uint64_t now);
  // The host takes a queued transfer back; what it already holds stays in
  // its buffer (*bytes). False when it is not queued (it completed).
  bool Cancel(uint64_t id, uint32_t *bytes);

  // The card's time moves on to `now` (never back): samples made, packets
  // taken into the FIFO or dropped, USB packets moved into the waiting
  // transfers, all in the order they happened.
  void Advance(uint64_t now);
  // The oldest transfer that completed and was not taken yet.
  bool TakeCompleted(FifoCompletion *out);
  // When the oldest queued transfer will be complete, as far as the card
  // can tell now (later drops may delay it; ask again then). 0 when nothing
  // will complete while nothing changes (no transfer, no stream).
  uint64_t NextDue() const;

  // Whole card packets that left the card, the words that left, card
  // packets dropped since the stream began, and what the FIFO holds now.
  uint64_t packets_sent() const { return packets_sent_; }
  uint64_t words_sent() const { return words_sent_; }
  uint64_t packets_dropped() const { return packets_dropped_; }
  uint64_t samples_dropped() const { return packets_dropped_ * PacketWords(); }
  uint32_t fifo_used() const;
  uint32_t fifo_capacity() const;
  uint32_t packet_bytes() const { return packet_bytes_; }
  int transfers_queued() const { return static_cast<int>(queue_.size()); }

  // The CMD_STOP reply's counters from this FIFO: packets sent and samples
  // dropped, after the status byte.
  void WriteStopCounters(Reply *reply) const;

 private:
  struct Pending {
    uint64_t id;
    uint8_t *buffer;
    uint32_t length;
    uint32_t filled;
    uint64_t queued_at;
  };

  uint64_t PacketWords() const { return packet_bytes_ / 2; }
  // Moves the USB packets whose words exist by `t` into the transfers that
  // were waiting by then.
  void Pump(uint64_t t);
  // Takes card packet next_packet_ into the FIFO, or drops it.
  void Admit();
  void Complete(bool babble);

  const Firmware &firmware_;
  CardFifoOptions options_;
  uint32_t packet_bytes_ = 2;

  uint64_t next_packet_ = 0;     // the next card packet to be made
  std::deque<uint64_t> fifo_;    // packets held, oldest first
  uint32_t front_sent_ = 0;      // bytes of the oldest held packet already sent
  uint64_t packets_sent_ = 0;
  uint64_t words_sent_ = 0;
  uint64_t packets_dropped_ = 0;
  uint64_t now_ = 0;

  uint64_t next_id_ = 1;
  std::deque<Pending> queue_;
  std::deque<FifoCompletion> done_;
};

}  // namespace kvq::sim
