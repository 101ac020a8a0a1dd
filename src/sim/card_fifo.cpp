/*
 * Replays in time order how a card's samples pass through a bounded FIFO into queued host
 * transfers. Advance walks the card packets made since the last call, Pump moves the words that
 * exist into the transfers, and Admit keeps or drops each packet. Finished transfers wait in a
 * second queue until TakeCompleted fetches them. Restart alone rereads the programmed packet size,
 * on which every word position depends.
 */
#include "sim/card_fifo.h"

#include <algorithm>

#include "protocol/little_endian.h"

namespace kvq::sim {

CardFifo::CardFifo(const Firmware &firmware, const CardFifoOptions &options)
    : firmware_(firmware), options_(options) {
  // With a zero USB packet each step would move nothing, and Pump would never finish.
  if (options_.usb_packet == 0) options_.usb_packet = 512;
  Restart();
}

void CardFifo::Restart() {
  // Rounded down to whole 16-bit words, at least one, so that PacketWords() is never zero: 1025
  // becomes 1024.
  packet_bytes_ = std::max<uint32_t>(2, firmware_.config().packet_bytes & ~1u);
  next_packet_ = 0;
  fifo_.clear();
  front_sent_ = 0;
  packets_sent_ = words_sent_ = packets_dropped_ = 0;
}

uint32_t CardFifo::fifo_capacity() const {
  return std::max(options_.fifo_bytes, packet_bytes_);
}

uint32_t CardFifo::fifo_used() const {
  return static_cast<uint32_t>(fifo_.size() * packet_bytes_ - front_sent_);
}

uint64_t CardFifo::Queue(uint8_t *buffer, uint32_t length, uint64_t now) {
  uint64_t id = next_id_++;
  queue_.push_back({id, buffer, length, 0, now});
  return id;
}

bool CardFifo::Cancel(uint64_t id, uint32_t *bytes) {
  auto it = std::find_if(queue_.begin(), queue_.end(),
                         [id](const Pending &p) { return p.id == id; });
  if (it == queue_.end()) return false;
  *bytes = it->filled;
  queue_.erase(it);
  return true;
}

bool CardFifo::TakeCompleted(FifoCompletion *out) {
  if (done_.empty()) return false;
  *out = done_.front();
  done_.pop_front();
  return true;
}

void CardFifo::Complete(bool babble) {
  const Pending &p = queue_.front();
  done_.push_back({p.id, p.filled, babble});
  queue_.pop_front();
}

void CardFifo::Admit() {
  if (fifo_used() + packet_bytes_ <= fifo_capacity()) {
    fifo_.push_back(next_packet_);
  } else {
    ++packets_dropped_;
  }
  // A dropped packet uses up its number too, so later ones keep their true positions in the sample
  // stream.
  ++next_packet_;
}

void CardFifo::Pump(uint64_t t) {
  const SampleStream &stream = firmware_.stream();
  const uint32_t usb = options_.usb_packet;
  const uint64_t made = options_.free_running ? UINT64_MAX : stream.WordsBy(t);
  while (!queue_.empty() && queue_.front().queued_at <= t) {
    if (fifo_.empty()) {
      // A free-running card makes the next packet the moment it is asked for.
      if (!options_.free_running || !stream.flowing()) return;
      Admit();
    }
    Pending &p = queue_.front();
    const uint64_t packet = fifo_.front();
    const uint32_t unit = std::min(usb, packet_bytes_ - front_sent_);
    // A position in the stream, not in the transfer: packet 3 of 1024 bytes with 512 already sent
    // continues at word 3 * 512 + 256 = 1792.
    const uint64_t first_word = packet * PacketWords() + front_sent_ / 2;
    if (made < first_word + unit / 2) return;  // its last word is not made yet
    const uint32_t room = p.length - p.filled;
    const uint32_t moved = std::min(unit, room);
    if (moved > 0) stream.signal().Fill(first_word, p.buffer + p.filled, moved);
    p.filled += moved;
    // The whole USB packet counts as sent even when only part of it fitted: from 1024-byte card
    // packets in 512-byte USB packets, a 700-byte transfer takes 512, then 188, and ends in
    // babble.
    front_sent_ += unit;
    words_sent_ += unit / 2;
    if (front_sent_ == packet_bytes_) {
      fifo_.pop_front();
      front_sent_ = 0;
      ++packets_sent_;
    }
    if (moved < unit) {
      Complete(/*babble=*/true);
    } else if (unit < usb || p.filled == p.length) {
      Complete(/*babble=*/false);  // a short packet, or the transfer is full
    }
  }
}

void CardFifo::Advance(uint64_t now) {
  if (now < now_) now = now_;
  now_ = now;
  const SampleStream &stream = firmware_.stream();
  if (!stream.started()) return;
  if (!options_.free_running) {
    // Each card packet in turn, at the time its first word is made: what
    // the waiting transfers took by then has left the FIFO.
    while (true) {
      // A count of words, not an index: packet k is due once k * PacketWords() + 1 words exist.
      const uint64_t first = next_packet_ * PacketWords() + 1;
      const uint64_t at = stream.TimeOfWords(first);
      if (at > now || stream.WordsBy(at) < first) break;  // not yet, or after the stop
      // Waiting transfers drain the FIFO first; admitting before that could drop a packet that has
      // room by then.
      Pump(at);
      Admit();
    }
  }
  Pump(now);
}

uint64_t CardFifo::NextDue() const {
  const SampleStream &stream = firmware_.stream();
  if (queue_.empty() || !stream.started()) return 0;
  const Pending &p = queue_.front();
  if (options_.free_running) return stream.flowing() ? p.queued_at : 0;
  const uint64_t packet = fifo_.empty() ? next_packet_ : fifo_.front();
  const uint32_t offset = fifo_.empty() ? 0 : front_sent_;
  const uint32_t room = p.length - p.filled;
  uint64_t words = packet * PacketWords() + offset / 2;
  // With 700-byte card packets, 512-byte USB packets, nothing sent yet and 1024 bytes of room, the
  // short end completes the transfer after 350 words.
  if (packet_bytes_ % options_.usb_packet != 0 && packet_bytes_ - offset <= room) {
    words += (packet_bytes_ - offset) / 2;  // the packet's short end completes it
  } else {
    words += room / 2;
  }
  const uint64_t at = stream.TimeOfWords(words);
  if (stream.WordsBy(at) < words) return 0;  // never: the stream stops before
  return std::max(at, p.queued_at);
}

void CardFifo::WriteStopCounters(Reply *reply) const {
  StoreLe32(reply->bytes.data() + 1, static_cast<uint32_t>(packets_sent_));
  StoreLe32(reply->bytes.data() + 5, static_cast<uint32_t>(samples_dropped()));
}

}  // namespace kvq::sim
