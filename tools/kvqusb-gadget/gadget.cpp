#include "gadget.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "descriptors.h"
#include "platform/clock.h"
#include "protocol/firmware_protocol.h"
#include "sim/card_fifo.h"
#include "sim/firmware.h"

namespace kvqgadget {
namespace {

using kvq::PacketMarker;

// A reply longer than any the host reads (it asks for one packet of 64):
// babble.
constexpr uint32_t kBabbleBytes = 128;
// Replies the card holds for a host that does not read them.
constexpr size_t kReplyQueue = 2;
// What the stream writes at a time (whole USB packets at either speed), and
// how many such chunks it has: each one filling in the FIFO's model or
// queued at the controller.
constexpr uint32_t kStreamChunk = 16 * 1024;
constexpr int kStreamChunks = 512;
// What the chunks at the controller and those waiting in the FIFO's model
// may hold together: 4 MiB, a third of a second of the fastest stream, so
// that a host emulated on a loaded machine keeps up while one that stops
// reading still makes the card drop. Card packets that end in a short USB
// packet end their chunk, so many chunks hold little.
constexpr uint64_t kStreamBudget = 4u << 20;
// How long CMD_STOP waits for the samples on their way to leave, so that
// its counters are what the host received.
constexpr auto kStopFlush = std::chrono::milliseconds(500);
constexpr auto kPokeEvery = std::chrono::milliseconds(5);

void Log(bool on, const char *format, ...) {
  if (!on) return;
  va_list args;
  va_start(args, format);
  std::fprintf(stderr, "kvqusb-gadget: ");
  std::vfprintf(stderr, format, args);
  std::fprintf(stderr, "\n");
  va_end(args);
}

bool WriteAll(int fd, const std::vector<uint8_t> &bytes) {
  return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

bool WriteFile(const std::string &path, const std::string &text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = write(fd, text.data(), text.size());
  close(fd);
  return n == static_cast<ssize_t>(text.size());
}

std::string FirstController() {
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator("/sys/class/udc", ec)) {
    return entry.path().filename().string();
  }
  return "";
}

void NoAction(int) {}

}  // namespace

struct Gadget::Impl {
  explicit Impl(Options o)
      : options(std::move(o)), clock(kvq::MonotonicClock()), firmware(options.card, clock) {
    kvq::sim::CardFifoOptions fifo_options;
    if (options.fifo_bytes != 0) fifo_options.fifo_bytes = options.fifo_bytes;
    fifo_options.usb_packet = 512;
    fifo_options.free_running = options.card.pace == kvq::sim::Pace::kFree;
    fifo = std::make_unique<kvq::sim::CardFifo>(firmware, fifo_options);
  }

  Options options;
  kvq::Clock &clock;
  std::mutex mu;
  std::condition_variable wake;
  bool quit = false;

  kvq::sim::Firmware firmware;
  std::unique_ptr<kvq::sim::CardFifo> fifo;
  uint16_t usb_packet = 512;  // the stream endpoint's, at the speed the host chose
  bool enabled = false;
  uint64_t commands = 0;

  int ep0 = -1, ep[3] = {-1, -1, -1};
  pthread_t owner[3] = {};
  bool owner_known[3] = {};

  // Halts asked for: done by the endpoint's own thread, counted when done.
  bool halt_wanted[3] = {};
  uint64_t halts_done[3] = {};
  // The reply and stream threads drop what they are sending.
  uint64_t reply_flush = 0;
  uint64_t stream_flush = 0;

  struct PendingReply {
    kvq::sim::Reply reply;
    uint64_t due = 0;
  };
  std::deque<PendingReply> replies;

  // The stream.
  bool streaming = false;
  bool stop_wanted = false;
  bool stopped = false;
  std::optional<uint64_t> halt_after_packets;

  std::vector<Fault> faults;

  // --- Helpers, with `mu` held ---

  void Poke(int pipe) {
    if (owner_known[pipe]) pthread_kill(owner[pipe], SIGUSR1);
  }

  // Asks the endpoint's thread to halt it and waits until it did (or the
  // gadget stops).
  bool HaltNow(std::unique_lock<std::mutex> &lock, int pipe) {
    uint64_t before = halts_done[pipe];
    halt_wanted[pipe] = true;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (halts_done[pipe] == before && !quit && std::chrono::steady_clock::now() < limit) {
      Poke(pipe);
      wake.notify_all();
      wake.wait_for(lock, kPokeEvery);
    }
    return halts_done[pipe] != before;
  }

  // In the endpoint's own thread, with `mu` held: FunctionFS halts an
  // endpoint when it is asked for a transfer in the wrong direction. A
  // controller may refuse while a transfer is queued on an IN endpoint
  // (there is none: this thread is the only one that queues).
  // FunctionFS waits for a disabled endpoint (off the bus): `mu` is
  // released for the call.
  void DoHalt(std::unique_lock<std::mutex> &lock, int pipe) {
    uint8_t byte = 0;
    lock.unlock();
    ssize_t r = pipe == 0 ? write(ep[0], &byte, 1) : read(ep[pipe], &byte, 1);
    int error = errno;
    lock.lock();
    halt_wanted[pipe] = false;
    ++halts_done[pipe];
    Log(options.verbose, "PIPE0%d halted (%s)", pipe,
        r < 0 && error == EBADMSG ? "done" : std::strerror(error));
    wake.notify_all();
  }

  std::optional<Fault> TakeFault(uint8_t opcode, bool (*matches)(const Fault &)) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (!matches(*it)) continue;
      if (it->opcode && *it->opcode != opcode) continue;
      Fault f = *it;
      faults.erase(it);
      return f;
    }
    return std::nullopt;
  }

  void PowerCycle() {
    firmware.PowerCycle();
    streaming = false;
    replies.clear();
    ++reply_flush;
    ++stream_flush;
    Poke(1);
    Poke(2);
    wake.notify_all();
  }

  // The link's speed as the controller tells it ("high-speed", "full-speed").
  std::string LinkSpeed() {
    std::string udc = options.udc.empty() ? FirstController() : options.udc;
    std::string text;
    if (FILE *f = std::fopen(("/sys/class/udc/" + udc + "/current_speed").c_str(), "r")) {
      char line[64] = {};
      if (std::fgets(line, sizeof line, f)) text = line;
      std::fclose(f);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  // --- ep0 ---

  void Events() {
    usb_functionfs_event events[4];
    while (true) {
      ssize_t n = read(ep0, events, sizeof events);
      if (n < 0) {
        if (errno == EINTR) {
          std::lock_guard<std::mutex> hold(mu);
          if (quit) return;
          continue;
        }
        Log(true, "ep0: %s", std::strerror(errno));
        return;
      }
      for (size_t i = 0; i < static_cast<size_t>(n) / sizeof events[0]; ++i) Event(events[i]);
    }
  }

  void Event(const usb_functionfs_event &event) {
    switch (event.type) {
      case FUNCTIONFS_ENABLE: {
        std::string speed = LinkSpeed();
        std::lock_guard<std::mutex> hold(mu);
        enabled = true;
        // The stream's USB packets are the endpoint's at the speed the host
        // chose.
        uint16_t packet = speed == "full-speed" ? 64 : 512;
        if (packet != usb_packet && !streaming) {
          usb_packet = packet;
          kvq::sim::CardFifoOptions fifo_options;
          if (options.fifo_bytes != 0) fifo_options.fifo_bytes = options.fifo_bytes;
          fifo_options.usb_packet = packet;
          fifo_options.free_running = options.card.pace == kvq::sim::Pace::kFree;
          fifo = std::make_unique<kvq::sim::CardFifo>(firmware, fifo_options);
        }
        Log(true, "configured by the host (%s)", speed.empty() ? "speed unknown" : speed.c_str());
        wake.notify_all();
        break;
      }
      case FUNCTIONFS_DISABLE:
      case FUNCTIONFS_UNBIND: {
        std::lock_guard<std::mutex> hold(mu);
        if (enabled) Log(true, "off the bus: the card loses power");
        enabled = false;
        PowerCycle();
        break;
      }
      case FUNCTIONFS_SETUP: {
        // The card answers no request of its own on endpoint 0: stall it
        // (a transfer in the wrong direction).
        uint8_t byte = 0;
        if (event.u.setup.bRequestType & USB_DIR_IN) {
          (void)!read(ep0, &byte, 0);
        } else {
          (void)!write(ep0, &byte, 0);
        }
        break;
      }
      default: break;
    }
  }

  // --- PIPE00: commands ---

  void Commands() {
    uint8_t packet[512];
    std::unique_lock<std::mutex> lock(mu);
    while (!quit) {
      if (halt_wanted[0]) {
        DoHalt(lock, 0);
        continue;
      }
      lock.unlock();
      ssize_t n = read(ep[0], packet, sizeof packet);
      int error = errno;
      lock.lock();
      if (n < 0) {
        if (error != EINTR) wake.wait_for(lock, std::chrono::milliseconds(20));
        continue;
      }
      Command(lock, packet, static_cast<uint32_t>(n));
    }
  }

  static bool IsReplyFault(const Fault &f) {
    return f.kind == Fault::Kind::kReplyLate || f.kind == Fault::Kind::kReplyMissing ||
           f.kind == Fault::Kind::kReplyShort || f.kind == Fault::Kind::kReplyBabble;
  }
  static bool IsHaltAt(const Fault &f) { return f.kind == Fault::Kind::kHalt && f.opcode; }

  void Command(std::unique_lock<std::mutex> &lock, const uint8_t *packet, uint32_t size) {
    ++commands;
    uint8_t opcode = size >= 2 ? packet[1] : 0;
    kvq::sim::Reply reply;
    firmware.Handle(packet, size, nullptr, &reply);
    Log(options.verbose, "command %u (%u bytes): status %u", opcode, size, reply.bytes[0]);
    bool accepted = size >= 2 && packet[0] == PacketMarker && reply.bytes[0] == 0;
    std::optional<Fault> halt = TakeFault(opcode, &IsHaltAt);
    if (accepted) {
      switch (opcode) {
        case kvq::CMD_START_STREAM: StartStream(halt && halt->pipe == 2); break;
        case kvq::CMD_STOP:
          StopStream(lock);
          fifo->WriteStopCounters(&reply);
          break;
        case kvq::CMD_PREPARE_START:
        case kvq::CMD_FINISH: EndStream(); break;
        default: break;
      }
    }
    if (halt && halt->pipe == 2 && opcode != kvq::CMD_START_STREAM) HaltNow(lock, 2);
    if (halt && halt->pipe == 1) {
      HaltNow(lock, 1);  // instead of the reply
      return;
    }
    std::optional<Fault> fault = TakeFault(opcode, &IsReplyFault);
    uint64_t due = 0;
    if (fault) {
      switch (fault->kind) {
        case Fault::Kind::kReplyLate:
          due = clock.NowMicros() + uint64_t{fault->millis} * 1000;
          break;
        case Fault::Kind::kReplyShort: reply.size = reply.size > 1 ? reply.size - 1 : 0; break;
        case Fault::Kind::kReplyBabble: reply.size = kBabbleBytes; break;
        default: break;
      }
    }
    bool missing = fault && fault->kind == Fault::Kind::kReplyMissing;
    if (!missing && replies.size() < kReplyQueue) replies.push_back({reply, due});
    wake.notify_all();
    if (halt && halt->pipe == 0) DoHalt(lock, 0);  // the next command stalls
  }

  // --- PIPE01: replies ---

  void Replies() {
    std::unique_lock<std::mutex> lock(mu);
    uint8_t bytes[kBabbleBytes] = {};
    while (!quit) {
      if (halt_wanted[1]) {
        DoHalt(lock, 1);
        continue;
      }
      uint64_t now = clock.NowMicros();
      if (replies.empty() || replies.front().due > now) {
        if (replies.empty()) {
          wake.wait(lock);
        } else {
          wake.wait_for(lock, std::chrono::microseconds(replies.front().due - now));
        }
        continue;
      }
      PendingReply next = replies.front();
      replies.pop_front();
      uint32_t size = std::min<uint32_t>(next.reply.size, kBabbleBytes);
      std::memset(bytes, 0, sizeof bytes);
      std::memcpy(bytes, next.reply.bytes.data(), std::min<size_t>(size, next.reply.bytes.size()));
      uint64_t flush = reply_flush;
      lock.unlock();
      ssize_t n = write(ep[1], bytes, size);
      int error = errno;
      lock.lock();
      if (n < 0 && error != EINTR && flush == reply_flush) {
        Log(options.verbose, "reply: %s", std::strerror(error));
      }
    }
  }

  // --- PIPE02: the stream ---
  //
  // The card FIFO's transfers are chunks of kStreamChunk bytes: they fill
  // in the FIFO's model, and the full ones are queued at the controller
  // (asynchronous writes), as a card's FIFO hands its packets to its USB
  // engine. When every chunk is queued and the host does not read, the
  // FIFO fills and drops, as a card's does.

  struct Chunk {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kStreamChunk);
    uint64_t fifo_id = 0;  // filling in the FIFO's model
    bool queued = false;   // at the controller
    uint32_t at_controller = 0;  // bytes written there
    iocb cb{};
  };
  std::vector<Chunk> chunks = std::vector<Chunk>(kStreamChunks);
  aio_context_t aio = 0;
  uint64_t stream_started_at = 0, first_drop_at = 0;
  uint64_t freed_at = 0;  // when the chunks the last wait gave back were free
  int first_drop_queued = 0;
  int aio_in_flight = 0;
  uint64_t bytes_at_controller = 0;
  std::vector<io_event> completions = std::vector<io_event>(kStreamChunks);

  void StartStream(bool halt_first) {
    // What the FIFO's model had queued belongs to the last stream; the
    // chunks free now wait for this one from its first sample on.
    for (Chunk &c : chunks) {
      uint32_t held = 0;
      if (c.fifo_id != 0) fifo->Cancel(c.fifo_id, &held);
      c.fifo_id = 0;
    }
    fifo->Restart();
    // The host's transfers wait from before the start (the driver begins its
    // stream first): they take the samples from the first one on, also
    // those made while the firmware was still setting its signal up.
    stream_started_at = firmware.stream().TimeOfWords(0);
    first_drop_at = 0;
    for (Chunk &c : chunks) {
      if (!c.queued) c.fifo_id = fifo->Queue(c.bytes.data(), kStreamChunk, stream_started_at);
    }
    streaming = true;
    stopped = false;
    stop_wanted = false;
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->kind == Fault::Kind::kHalt && it->packets) {
        halt_after_packets = *it->packets;
        faults.erase(it);
        break;
      }
    }
    if (halt_first) halt_wanted[2] = true;
    wake.notify_all();
  }

  void EndStream() {
    streaming = false;
    ++stream_flush;
    wake.notify_all();
  }

  // CMD_STOP: no sample after now; what left the card reaches the host
  // before the reply says how much it was.
  void StopStream(std::unique_lock<std::mutex> &lock) {
    if (!streaming) return;
    if (fifo->packets_dropped() > 0) {
      Log(true, "stream: %llu card packets sent, %llu dropped, the first %.1f ms after the "
          "start with %d of %d chunks at the controller",
          static_cast<unsigned long long>(fifo->packets_sent()),
          static_cast<unsigned long long>(fifo->packets_dropped()),
          static_cast<double>(first_drop_at - stream_started_at) / 1000.0, first_drop_queued,
          kStreamChunks);
    }
    stop_wanted = true;
    wake.notify_all();
    auto limit = std::chrono::steady_clock::now() + kStopFlush;
    while (!stopped && !quit && std::chrono::steady_clock::now() < limit) {
      wake.wait_for(lock, kPokeEvery);
    }
    streaming = false;
    ++stream_flush;  // the host does not read: what is on its way is dropped
  }

  // Queues chunk `c`'s first `bytes` at the controller.
  void Submit(Chunk &c, uint32_t bytes) {
    c.fifo_id = 0;
    if (bytes == 0) return;
    c.cb = iocb{};
    c.cb.aio_fildes = static_cast<uint32_t>(ep[2]);
    c.cb.aio_lio_opcode = IOCB_CMD_PWRITE;
    c.cb.aio_buf = reinterpret_cast<uint64_t>(c.bytes.data());
    c.cb.aio_nbytes = bytes;
    c.cb.aio_data = static_cast<uint64_t>(&c - chunks.data());
    iocb *list[1] = {&c.cb};
    if (syscall(SYS_io_submit, aio, 1, list) == 1) {
      c.queued = true;
      c.at_controller = bytes;
      bytes_at_controller += bytes;
      ++aio_in_flight;
    } else {
      Log(options.verbose, "stream: submit: %s", std::strerror(errno));
    }
  }

  // Takes the controller's completions, waiting up to `micros` for one
  // (with `mu` released).
  void Reap(std::unique_lock<std::mutex> &lock, uint64_t micros) {
    if (aio_in_flight == 0) {
      if (micros > 0) wake.wait_for(lock, std::chrono::microseconds(micros));
      return;
    }
    io_event *events = completions.data();
    timespec timeout{static_cast<time_t>(micros / 1'000'000),
                     static_cast<long>(micros % 1'000'000) * 1000};
    uint64_t flush = stream_flush;
    // A chunk that completes while this thread waits was free from some
    // moment in the wait on: a card's USB engine frees FIFO room at once,
    // so the FIFO's model counts it free from the wait's start.
    freed_at = clock.NowMicros();
    lock.unlock();
    long n = syscall(SYS_io_getevents, aio, 0, kStreamChunks, events, &timeout);
    lock.lock();
    for (long i = 0; i < n; ++i) {
      Chunk &c = chunks[events[i].data];
      c.queued = false;
      bytes_at_controller -= c.at_controller;
      c.at_controller = 0;
      --aio_in_flight;
      if (events[i].res < 0 && flush == stream_flush && streaming) {
        Log(options.verbose, "stream: %s", std::strerror(static_cast<int>(-events[i].res)));
      }
    }
  }

  // Takes back every chunk queued at the controller, and what its FIFO
  // holds.
  void CancelQueued(std::unique_lock<std::mutex> &lock) {
    for (Chunk &c : chunks) {
      if (!c.queued) continue;
      io_event event{};
      syscall(SYS_io_cancel, aio, &c.cb, &event);
    }
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (aio_in_flight > 0 && std::chrono::steady_clock::now() < limit) Reap(lock, 10'000);
    lock.unlock();  // waits while the endpoint is disabled
    ioctl(ep[2], FUNCTIONFS_FIFO_FLUSH);
    lock.lock();
  }

  void Stream() {
    std::unique_lock<std::mutex> lock(mu);
    uint64_t flush_seen = stream_flush;
    while (!quit) {
      if (flush_seen != stream_flush) {
        // A new stream, its end, a power cycle: nothing of before goes out.
        flush_seen = stream_flush;
        CancelQueued(lock);
        if (!streaming) {
          for (Chunk &c : chunks) {
            uint32_t held = 0;
            if (c.fifo_id != 0) fifo->Cancel(c.fifo_id, &held);
            c.fifo_id = 0;
          }
        }
        continue;
      }
      if (halt_wanted[2]) {
        CancelQueued(lock);
        DoHalt(lock, 2);
        continue;
      }
      if (!streaming) {
        if (aio_in_flight > 0) {
          Reap(lock, 10'000);
        } else {
          wake.wait_for(lock, std::chrono::milliseconds(50));
        }
        continue;
      }
      uint64_t now = clock.NowMicros();
      // Every chunk not at the controller waits in the FIFO's model, in
      // the order they free up, so a late wake loses nothing the chunks
      // could take.
      uint64_t committed = bytes_at_controller;
      for (const Chunk &c : chunks) committed += c.fifo_id != 0 ? kStreamChunk : 0;
      for (Chunk &c : chunks) {
        if (committed + kStreamChunk > kStreamBudget) break;
        if (!c.queued && c.fifo_id == 0) {
          c.fifo_id = fifo->Queue(c.bytes.data(), kStreamChunk, std::min(freed_at, now));
          committed += kStreamChunk;
        }
      }
      uint64_t dropped_before = fifo->packets_dropped();
      fifo->Advance(now);
      if (fifo->packets_dropped() != dropped_before && first_drop_at == 0) {
        first_drop_at = now;
        first_drop_queued = aio_in_flight;
      }
      kvq::sim::FifoCompletion done;
      while (fifo->TakeCompleted(&done)) {
        for (Chunk &c : chunks) {
          if (c.fifo_id == done.id) Submit(c, done.bytes);
        }
      }
      if (halt_after_packets && fifo->packets_sent() >= *halt_after_packets) {
        halt_after_packets.reset();
        halt_wanted[2] = true;
        continue;
      }
      if (stop_wanted) {
        // The chunk being filled goes out with the whole card packets in
        // it; the rest of the stream stays in the card.
        for (Chunk &c : chunks) {
          if (c.fifo_id == 0) continue;
          uint32_t held = 0;
          fifo->Cancel(c.fifo_id, &held);
          uint64_t partial = fifo->words_sent() * 2 - fifo->packets_sent() * fifo->packet_bytes();
          Submit(c, held > partial ? static_cast<uint32_t>(held - partial) : 0);
        }
        stop_wanted = false;
        streaming = false;
        auto limit = std::chrono::steady_clock::now() + kStopFlush;
        while (aio_in_flight > 0 && std::chrono::steady_clock::now() < limit) Reap(lock, 10'000);
        stopped = true;
        wake.notify_all();
        continue;
      }
      uint64_t due = fifo->NextDue();
      uint64_t wait = due > now ? due - now : 0;
      Reap(lock, std::min<uint64_t>(std::max<uint64_t>(wait, 200), 2'000));
    }
    CancelQueued(lock);
  }

  // --- The control socket ---

  std::string Apply(const std::string &line) {
    if (line == "status") {
      std::lock_guard<std::mutex> hold(mu);
      char text[160];
      std::snprintf(text, sizeof text, "ok commands %llu sent %llu dropped %llu streaming %d",
                    static_cast<unsigned long long>(commands),
                    static_cast<unsigned long long>(fifo->packets_sent()),
                    static_cast<unsigned long long>(fifo->packets_dropped()), streaming ? 1 : 0);
      return text;
    }
    if (line == "clear") {
      std::lock_guard<std::mutex> hold(mu);
      faults.clear();
      halt_after_packets.reset();
      return "ok";
    }
    std::string error;
    std::optional<Fault> fault = ParseFault(line, &error);
    if (!fault) return "error: " + error;
    return Play(*fault);
  }

  std::string Play(const Fault &fault) {
    if (fault.kind == Fault::Kind::kUnplug || fault.kind == Fault::Kind::kReplug) {
      bool unplug = fault.kind == Fault::Kind::kUnplug;
      return Bind(!unplug) ? "ok" : "error: the controller could not be " +
                                        std::string(unplug ? "unbound" : "bound");
    }
    std::unique_lock<std::mutex> lock(mu);
    if (fault.kind == Fault::Kind::kHalt && !fault.opcode && !fault.packets) {
      return HaltNow(lock, fault.pipe) ? "ok" : "error: the endpoint did not halt";
    }
    if (fault.packets && streaming) {
      halt_after_packets = *fault.packets;
    } else {
      faults.push_back(fault);
    }
    return "ok";
  }

  // Binds the gadget to its controller (or unbinds it).
  bool Bind(bool bind) {
    if (options.gadget_dir.empty()) return false;
    std::string udc = options.udc.empty() ? FirstController() : options.udc;
    if (bind && udc.empty()) return false;
    bool ok = WriteFile(options.gadget_dir + "/UDC", bind ? udc + "\n" : "\n");
    Log(true, "%s %s%s", bind ? "bound to" : "unbound from", udc.c_str(), ok ? "" : " failed");
    return ok;
  }

  int control_fd = -1;
  std::atomic<bool> out[5] = {};  // each thread has left its loop

  bool OpenControl() {
    if (options.control.empty()) return true;
    struct stat st{};
    if (lstat(options.control.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        Log(true, "%s exists and is not a socket", options.control.c_str());
        return false;
      }
      unlink(options.control.c_str());
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (options.control.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, options.control.c_str(), options.control.size());
    control_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Only the gadget's own user may fault the card.
    mode_t old = umask(077);
    int r = bind(control_fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    umask(old);
    if (r != 0 || listen(control_fd, 4) != 0) {
      Log(true, "control socket %s: %s", options.control.c_str(), std::strerror(errno));
      return false;
    }
    return true;
  }

  void Control() {
    while (true) {
      int client = accept4(control_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        std::lock_guard<std::mutex> hold(mu);
        if (quit) return;
        if (errno != EINTR) return;
        continue;
      }
      std::string pending;
      char buffer[256];
      ssize_t n;
      while ((n = read(client, buffer, sizeof buffer)) > 0) {
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
          std::string line = pending.substr(0, end);
          pending.erase(0, end + 1);
          std::string answer = Apply(line) + "\n";
          Log(options.verbose, "control: %s -> %s", line.c_str(), answer.c_str());
          if (write(client, answer.data(), answer.size()) < 0) break;
        }
        if (pending.size() > 4096) break;
      }
      close(client);
    }
  }

  // --- Start and end ---

  bool OpenFunction() {
    std::string dir = options.ffs_dir;
    ep0 = open((dir + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
    if (ep0 < 0) {
      Log(true, "%s/ep0: %s (is FunctionFS mounted there?)", dir.c_str(), std::strerror(errno));
      return false;
    }
    if (!WriteAll(ep0, InterfaceDescriptors()) || !WriteAll(ep0, InterfaceStrings())) {
      Log(true, "%s/ep0: the descriptors were refused: %s", dir.c_str(), std::strerror(errno));
      return false;
    }
    if (syscall(SYS_io_setup, kStreamChunks, &aio) != 0) {
      Log(true, "io_setup: %s", std::strerror(errno));
      return false;
    }
    const char *names[3] = {kCommandEndpointFile, kReplyEndpointFile, kStreamEndpointFile};
    for (int i = 0; i < 3; ++i) {
      ep[i] = open((dir + "/" + names[i]).c_str(), O_RDWR | O_CLOEXEC);
      if (ep[i] < 0) {
        Log(true, "%s/%s: %s", dir.c_str(), names[i], std::strerror(errno));
        return false;
      }
    }
    return true;
  }
};

Gadget::Gadget(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Gadget::~Gadget() = default;

int Gadget::Run() {
  Impl &g = *impl_;
  g.faults = g.options.faults;
  // SIGUSR1 interrupts a blocked transfer (no restart); SIGINT and SIGTERM
  // are waited for here.
  struct sigaction poke{};
  poke.sa_handler = &NoAction;
  sigemptyset(&poke.sa_mask);
  sigaction(SIGUSR1, &poke, nullptr);
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (!g.OpenFunction() || !g.OpenControl()) return 1;
  std::thread events([&] {
    g.Events();
    g.out[3] = true;
  });
  std::thread endpoints[3];
  {
    std::lock_guard<std::mutex> hold(g.mu);
    endpoints[0] = std::thread([&] {
      g.Commands();
      g.out[0] = true;
    });
    endpoints[1] = std::thread([&] {
      g.Replies();
      g.out[1] = true;
    });
    endpoints[2] = std::thread([&] {
      g.Stream();
      g.out[2] = true;
    });
    for (int i = 0; i < 3; ++i) {
      g.owner[i] = endpoints[i].native_handle();
      g.owner_known[i] = true;
    }
  }
  std::thread control;
  if (g.control_fd >= 0) {
    control = std::thread([&] {
      g.Control();
      g.out[4] = true;
    });
  }
  if (!g.options.gadget_dir.empty() && !g.Bind(true)) {
    std::fprintf(stderr, "kvqusb-gadget: could not bind %s to a controller\n",
                 g.options.gadget_dir.c_str());
  }
  std::printf("kvqusb-gadget: ready (%s card, serial %u)\n",
              g.options.card.generation == 1 ? "first-generation" : "second-generation",
              g.options.card.serial);
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&ending, &signal_number);
  if (!g.options.gadget_dir.empty()) g.Bind(false);
  {
    std::lock_guard<std::mutex> hold(g.mu);
    g.quit = true;
    g.wake.notify_all();
  }
  if (g.control_fd >= 0) shutdown(g.control_fd, SHUT_RDWR);
  // Every thread may sit in a transfer: interrupt each until it is out.
  auto stop = [](std::thread &t, std::atomic<bool> &out) {
    if (!t.joinable()) return;
    while (!out) {
      pthread_kill(t.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    t.join();
  };
  for (int i = 0; i < 3; ++i) stop(endpoints[i], g.out[i]);
  stop(events, g.out[3]);
  stop(control, g.out[4]);
  if (!g.options.control.empty()) unlink(g.options.control.c_str());
  return 0;
}

}  // namespace kvqgadget
