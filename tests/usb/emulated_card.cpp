/*
 * Emulates the card as a USB device on a umockdev testbed, so that a host using usbfs can find it,
 * claim it and exchange transfers with it. The bus object publishes sysfs entries and device
 * numbers; the card object answers the usbfs ioctls made on its node. A submitted transfer becomes
 * an Urb that waits in a pending list until a reply, the stream FIFO, a discard or an unplug ends
 * it, then sits in a done list until its client reaps it. umockdev's handler calls, the card's
 * clock thread and the test's calls share this state under one mutex. A node's handler must be
 * attached before the device is added.
 */
#include "emulated_card.h"

#include <errno.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <umockdev.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "protocol/build_constants.h"
#include "protocol/firmware_protocol.h"
#include "protocol/little_endian.h"
#include "platform/clock.h"
#include "sim/card_fifo.h"
#include "sim/firmware.h"

namespace kvq::usbtest {
namespace {

constexpr uint8_t kCommandEndpoint = 0x01;  // PIPE00, bulk OUT
constexpr uint8_t kReplyEndpoint = 0x81;    // PIPE01, bulk IN
constexpr uint8_t kStreamEndpoint = 0x82;   // PIPE02, bulk IN
// Upper limit in microseconds on how long an empty reap stays unanswered. The clock thread then
// answers it with EAGAIN, so an idle host loop turns about once a millisecond.
constexpr uint64_t kSecondReapHoldMicros = 1000;
constexpr uint32_t kBabbleBytes = 65;       // more than a reply packet holds
constexpr size_t kReplyQueue = 2;           // replies the reply FIFO holds (two buffers)

// The card's own threads (its clock, and umockdev's handler of the usbfs
// node) stand for the card and the kernel's USB stack, which a busy user
// space does not starve on a real machine. Where the process may (root, or
// a raised RLIMIT_NICE), they run before the other threads of the machine,
// so that what a loaded machine can starve is the host's side only: the
// driver's event thread and the client, as with a real card.
void RunAsHardware() {
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -10);
}

// CardVendorId is text in hexadecimal, hence base 16. The result stands in wherever a model leaves
// its vendor at 0.
uint16_t BuildVendor() {
  return static_cast<uint16_t>(std::strtoul(CardVendorId, nullptr, 16));
}

// Two lowercase digits for each byte, high half first and without separators, as the "H:" lines of
// a umockdev description want them: {0x12, 0x01} gives "1201".
std::string Hex(const std::vector<uint8_t> &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// USB descriptors are little endian, so the low byte goes first: 512 (0x0200) is stored as 00 02.
void Put16(std::vector<uint8_t> *out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v & 0xFF));
  out->push_back(static_cast<uint8_t>(v >> 8));
}

// Appends one 7-byte endpoint descriptor. In the attributes 2 means bulk and 3 interrupt; bit 7 of
// the address marks an IN endpoint.
void Endpoint(std::vector<uint8_t> *out, uint8_t address, uint8_t attributes, uint16_t size,
              uint8_t interval = 0) {
  out->insert(out->end(), {7, 5, address, attributes});
  Put16(out, size);
  out->push_back(interval);
}

// The device descriptor and the one configuration, as the kernel shows them
// in sysfs ("descriptors").
std::vector<uint8_t> Descriptors(const CardModel &model) {
  // The bulk packet size follows the speed, 512 bytes at high speed and 64 at full speed.
  // UsbPacket() has to give the same figure, or the FIFO would cut its packets differently from
  // what the descriptor promises.
  uint16_t packet = model.high_speed ? 512 : 64;
  std::vector<uint8_t> d = {18, 1, 0x00, 0x02, 0, 0, 0, 64};
  Put16(&d, model.vendor ? model.vendor : BuildVendor());
  Put16(&d, model.product);
  d.insert(d.end(), {0x00, 0x01, 0, 0, 0, 1});
  std::vector<uint8_t> endpoints;
  uint8_t count = 3;
  if (model.card_shape) {
    Endpoint(&endpoints, kCommandEndpoint, 2, packet);
    Endpoint(&endpoints, kReplyEndpoint, 2, packet);
    Endpoint(&endpoints, kStreamEndpoint, 2, packet);
  } else {
    // Something else of the vendor's: one interrupt IN and one bulk pair.
    count = 3;
    Endpoint(&endpoints, 0x81, 3, 8, 4);
    Endpoint(&endpoints, 0x02, 2, packet);
    Endpoint(&endpoints, 0x83, 2, packet);
  }
  // The configuration's total length counts its own 9 bytes, the interface's 9 and the endpoints:
  // 9 + 9 + 3 * 7 = 39. It has to be known before the header is written, which is why the
  // endpoints are built first.
  uint16_t total = static_cast<uint16_t>(9 + 9 + endpoints.size());
  std::vector<uint8_t> config = {9, 2};
  Put16(&config, total);
  config.insert(config.end(), {1, 1, 0, 0x80, 50});
  config.insert(config.end(), {9, 4, 0, 0, count, 0xff, 0, 0, 0});
  config.insert(config.end(), endpoints.begin(), endpoints.end());
  d.insert(d.end(), config.begin(), config.end());
  return d;
}

// The path has no leading "/dev/", because the "N:" line wants it that way; other users add the
// prefix. Number 7 gives "bus/usb/001/007".
std::string NodeName(int devnum) {
  char text[32];
  std::snprintf(text, sizeof text, "bus/usb/001/%03d", devnum);
  return text;
}

// Must name the same device as the "P:" line of DeviceDescription, which leaves out "/sys";
// otherwise an unplug would address a device that was never added.
std::string SysPath(int port) { return "/sys/devices/usb1/1-" + std::to_string(port); }

// In the "A:" lines the escaped \\n is part of the attribute's value, the newline sysfs shows,
// while the real \n ends the description line. The hub takes device number 1, so cards are
// numbered from 2.
constexpr char kRootHub[] =
    "P: /devices/usb1\n"
    "N: bus/usb/001/001\n"
    "E: SUBSYSTEM=usb\n"
    "E: DEVTYPE=usb_device\n"
    "E: DRIVER=usb\n"
    "E: DEVNAME=/dev/bus/usb/001/001\n"
    "E: BUSNUM=001\n"
    "E: DEVNUM=001\n"
    "A: busnum=1\\n\n"
    "A: devnum=1\\n\n"
    "A: speed=480\\n\n"
    "A: bConfigurationValue=1\\n\n"
    "H: descriptors=12010002090001406b1d020006050302010109021900010100e0000904000001090000000705"
    "810304000c\n";

}  // namespace

// Builds the umockdev text for one plug of the card. The ids appear both as attributes and inside
// the descriptors, and both places use the same fallback for a zero vendor, so a host sees one
// identity whichever it reads.
std::string DeviceDescription(const CardModel &model, int devnum) {
  char num[8];
  std::snprintf(num, sizeof num, "%03d", devnum);
  std::string text;
  text += "P: /devices/usb1/1-" + std::to_string(model.port) + "\n";
  text += "N: " + NodeName(devnum) + "\n";
  text += "E: SUBSYSTEM=usb\n";
  text += "E: DEVTYPE=usb_device\n";
  text += "E: DRIVER=usb\n";
  text += "E: DEVNAME=/dev/" + NodeName(devnum) + "\n";
  text += "E: BUSNUM=001\n";
  text += std::string("E: DEVNUM=") + num + "\n";
  text += "A: busnum=1\\n\n";
  text += "A: devnum=" + std::to_string(devnum) + "\\n\n";
  text += std::string("A: speed=") + (model.high_speed ? "480" : "12") + "\\n\n";
  text += "A: bConfigurationValue=1\\n\n";
  char ids[64];
  std::snprintf(ids, sizeof ids, "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\n",
                model.vendor ? model.vendor : BuildVendor(), model.product);
  text += ids;
  text += "H: descriptors=" + Hex(Descriptors(model)) + "\n";
  return text;
}

namespace {

// One URB the host submitted, held until it completes and is reaped.
struct Urb {
  // These three pointers are owned references. An Urb is copied from list to list without taking
  // new ones, so exactly one copy may be released and the one left behind must be discarded.
  UMockdevIoctlClient *client = nullptr;
  UMockdevIoctlData *urb = nullptr;     // the client's struct usbdevfs_urb
  UMockdevIoctlData *buffer = nullptr;  // its data, or null
  uint8_t type = 0;
  uint8_t endpoint = 0;
  int length = 0;
  int status = 0;
  int actual = 0;
  // Zero means the FIFO does not hold this transfer; the cancelling code tests for that first.
  uint64_t fifo_id = 0;  // a stream transfer the card's FIFO fills

  // Clears the pointers as it goes, so a second call on the same object does nothing. Other copies
  // still hold the old pointers and must not be used afterwards.
  void Release() {
    if (buffer) g_object_unref(buffer);
    if (urb) g_object_unref(urb);
    if (client) g_object_unref(client);
    buffer = nullptr;
    urb = nullptr;
    client = nullptr;
  }
  uint8_t *data() const { return buffer ? static_cast<uint8_t *>(buffer->data) : nullptr; }
};

// A reap that found nothing twice in a row: answered when a URB completes
// or when its hold ends.
struct HeldReap {
  // Both pointers are owned references, given back when the reap is answered or its client
  // vanishes.
  UMockdevIoctlClient *client;
  UMockdevIoctlData *pointer;  // the client's `struct usbdevfs_urb *`
  uint64_t until;
};

// Kept for each open of the node, from its first ioctl until the client vanishes. An empty reap
// sets last_reap_empty, and a delivered URB clears it.
struct ClientState {
  bool claimed = false;
  bool last_reap_empty = false;
};

}  // namespace

// Ioctl, Vanished and Run take mutex_ themselves; the private helpers they call expect it to be
// held. The mutex is not recursive, so a helper must not call a public method that locks. node()
// takes no lock, which is why Stale may use it.
class CardImpl : public EmulatedCard {
 public:
  CardImpl(UMockdevTestbed *testbed, const CardModel &model, int devnum)
      : testbed_(testbed), model_(model), clock_(MonotonicClock()) {
    // The product id decides the generation: 0x00f1 gives 1, any other gives 2. Pace and file
    // names in the caller's settings are overridden, because the stream has to follow the real
    // clock that Run sleeps by.
    model_.settings.generation = model.product == 0x00f1 ? 1 : 2;
    model_.settings.pace = sim::Pace::kRealtime;
    model_.settings.state_file.clear();
    model_.settings.trace_file.clear();
    firmware_ = std::make_unique<sim::Firmware>(model_.settings, clock_);
    MakeFifo();
    devnum_ = devnum;
    // Started last, since Run uses the firmware and the FIFO as soon as it gets the mutex.
    thread_ = std::thread([this] { Run(); });
  }

  ~CardImpl() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    // Run also answers and releases held reaps, so it must have ended before the lists are emptied
    // here.
    thread_.join();
    for (auto &urb : pending_) urb.Release();
    for (auto &urb : done_) urb.Release();
    for (auto &held : held_) {
      g_object_unref(held.pointer);
      g_object_unref(held.client);
    }
    for (UMockdevIoctlBase *handler : handlers_) g_object_unref(handler);
  }

  // --- EmulatedCard ---
  const CardModel &model() const override { return model_; }
  // Acts once, on the next command. That command is neither recorded nor handled, and the endpoint
  // stays halted until the host clears it.
  void StallNextCommand() override {
    std::lock_guard<std::mutex> lock(mutex_);
    stall_next_command_ = true;
  }
  // The next command is still carried out and its write succeeds; just its reply is lost, so a
  // host waiting for it sees a read that does not complete.
  void DropNextReply() override {
    std::lock_guard<std::mutex> lock(mutex_);
    drop_next_reply_ = true;
  }
  void BabbleNextReply() override {
    std::lock_guard<std::mutex> lock(mutex_);
    babble_next_reply_ = true;
  }
  void SetBusy(bool busy) override {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = busy;
  }
  // Returns a copy, which later traffic cannot change. Stalled commands are not in it, and the
  // record runs on across a replug.
  std::vector<std::vector<uint8_t>> commands() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }
  uint64_t packets_sent() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return fifo_->packets_sent();
  }
  uint64_t words_sent() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return fifo_->words_sent();
  }
  uint64_t packets_dropped() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return fifo_->packets_dropped();
  }
  // The count taken at the last stop the firmware accepted. Unlike packets_sent(), it does not
  // move with the FIFO and survives a replug.
  uint64_t packets_at_stop() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_at_stop_;
  }
  bool claimed() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &entry : clients_) {
      if (entry.second.claimed) return true;
    }
    return false;
  }
  std::string node() const override { return "/dev/" + NodeName(devnum_); }

  // --- The bus's side ---
  // Attaches a handler to the node of the current plug; called before the
  // device is added, so that the node answers as soon as the host sees it.
  bool Attach() {
    // Each plug has its own node and so its own handler. Earlier handlers stay in handlers_ until
    // the card is destroyed, and one whose attach failed is kept there too so that it is released.
    UMockdevIoctlBase *handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(&CardImpl::OnIoctl), this);
    g_signal_connect(handler, "client-vanished", G_CALLBACK(&CardImpl::OnVanished), this);
    GError *error = nullptr;
    std::string dev = node();
    bool ok = umockdev_testbed_attach_ioctl(testbed_, dev.c_str(), handler, &error);
    if (!ok) {
      std::fprintf(stderr, "emulated card: attach %s: %s\n", dev.c_str(),
                   error ? error->message : "?");
      g_clear_error(&error);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.push_back(handler);
    return ok;
  }

  void Unplug() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the held reaps are answered: those that find no finished URB then get ENODEV
    // instead of waiting on.
    gone_ = true;
    for (auto &urb : pending_) {
      uint32_t ignored = 0;
      // The FIFO was given the raw address of the transfer's buffer, so it has to let go before
      // the URB moves on to be reaped and released.
      if (urb.fifo_id != 0) fifo_->Cancel(urb.fifo_id, &ignored);
      urb.status = -ESHUTDOWN;
      urb.actual = 0;
      done_.push_back(urb);
    }
    pending_.clear();
    AnswerHeldReaps();
  }

  // Models the same card plugged in again: firmware and FIFO start afresh, halts and unread
  // replies are gone, and the stored identity is carried over. Recorded commands, the busy flag
  // and unused one-shot faults stay.
  void Replug(int devnum) {
    std::lock_guard<std::mutex> lock(mutex_);
    sim::CardIdentity kept = firmware_->identity();
    for (auto &urb : pending_) {
      uint32_t ignored = 0;
      if (urb.fifo_id != 0) fifo_->Cancel(urb.fifo_id, &ignored);
    }
    // The FIFO was built over *firmware_, so it goes before the firmware is replaced.
    fifo_.reset();
    firmware_ = std::make_unique<sim::Firmware>(model_.settings, clock_);
    MakeFifo();
    firmware_->Change([&kept](sim::CardIdentity *id) { *id = kept; });
    devnum_ = devnum;
    gone_ = false;
    halted_.clear();
    replies_.clear();
    ResetStream();
  }

  int devnum() const { return devnum_; }

 private:
  // TRUE tells umockdev the request is taken. The answer itself goes through Complete and may come
  // later, which is what lets a reap be held.
  static gboolean OnIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self) {
    return static_cast<CardImpl *>(self)->Ioctl(client);
  }
  static void OnVanished(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self) {
    static_cast<CardImpl *>(self)->Vanished(client);
  }

  static void Complete(UMockdevIoctlClient *client, long result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
  }

  // A client of an earlier plug talks to a device that is no more.
  bool Stale(UMockdevIoctlClient *client) const {
    // After a replug gone_ is false again, so an old client is recognised by its path: one that
    // opened .../002 is stale once the card has become .../003.
    return gone_ || node() != umockdev_ioctl_client_get_devnode(client);
  }

  gboolean Ioctl(UMockdevIoctlClient *client) {
    // Thread-local because the priority belongs to a thread, not the process; each handler thread
    // raises itself once, at its first request.
    static thread_local bool handler_raised = false;
    if (!handler_raised) {
      handler_raised = true;
      RunAsHardware();
    }
    gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    std::unique_lock<std::mutex> lock(mutex_);
    clients_.try_emplace(client);
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData *caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
        *static_cast<uint32_t *>(static_cast<void *>(caps->data)) =
            USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
            USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
        g_object_unref(caps);
        Complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_DISCONNECT_CLAIM: {
        if (Stale(client)) return Fail(client, ENODEV);
        UMockdevIoctlData *number =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
        // Both claim requests can be read alike, because the argument of USBDEVFS_DISCONNECT_CLAIM
        // also begins with the interface number.
        unsigned int interface = *static_cast<unsigned int *>(static_cast<void *>(number->data));
        g_object_unref(number);
        if (interface != 0) return Fail(client, EINVAL);
        bool other = false;
        // A second claim by the same client succeeds; just another client's claim, or the busy
        // flag, gives EBUSY.
        for (const auto &entry : clients_) {
          if (entry.first != client && entry.second.claimed) other = true;
        }
        if (busy_ || other) return Fail(client, EBUSY);
        clients_[client].claimed = true;
        Complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_RELEASEINTERFACE:
        // The claim is dropped before the stale check, so a client that closes down after an
        // unplug does not leave claimed() true.
        clients_[client].claimed = false;
        if (Stale(client)) return Fail(client, ENODEV);
        Complete(client, 0, 0);
        return TRUE;
      case USBDEVFS_GETDRIVER:
      // ENODATA is how usbfs says that no kernel driver is bound to the interface, so the host has
      // nothing to detach.
      case USBDEVFS_IOCTL: return Fail(client, ENODATA);
      case USBDEVFS_CLEAR_HALT: {
        if (Stale(client)) return Fail(client, ENODEV);
        UMockdevIoctlData *ep = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
        // Lifts the halt a stall left behind. Until then Submit answers each transfer on that
        // endpoint with -EPIPE. The reset requests below do not touch halted_.
        halted_.erase(static_cast<uint8_t>(*static_cast<unsigned int *>(
            static_cast<void *>(ep->data))));
        g_object_unref(ep);
        Complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_RESET:
      case USBDEVFS_RESETEP:
      case USBDEVFS_SETINTERFACE:
      case USBDEVFS_SETCONFIGURATION:
        if (Stale(client)) return Fail(client, ENODEV);
        Complete(client, 0, 0);
        return TRUE;
      case USBDEVFS_SUBMITURB: return Submit(client, arg);
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: return Reap(client, arg);
      case USBDEVFS_DISCARDURB: return Discard(client, arg);
      default:
        std::fprintf(stderr, "emulated card: usbfs request 0x%lx not emulated\n", request);
        return Fail(client, ENOTTY);
    }
  }

  gboolean Fail(UMockdevIoctlClient *client, int error) {
    Complete(client, -1, error);
    return TRUE;
  }

  gboolean Submit(UMockdevIoctlClient *client, UMockdevIoctlData *arg) {
    if (Stale(client)) return Fail(client, ENODEV);
    UMockdevIoctlData *data =
        umockdev_ioctl_data_resolve(arg, 0, sizeof(struct usbdevfs_urb), nullptr);
    if (data == nullptr) return Fail(client, EFAULT);
    auto *u = static_cast<struct usbdevfs_urb *>(static_cast<void *>(data->data));
    Urb urb;
    // The URB outlives this ioctl, so it needs its own reference to the client.
    urb.client = static_cast<UMockdevIoctlClient *>(g_object_ref(client));
    urb.urb = data;
    urb.type = u->type;
    urb.endpoint = u->endpoint;
    urb.length = u->buffer_length;
    if (u->buffer_length > 0) {
      urb.buffer = umockdev_ioctl_data_resolve(data, G_STRUCT_OFFSET(struct usbdevfs_urb, buffer),
                                               static_cast<gsize>(u->buffer_length), nullptr);
      if (urb.buffer == nullptr) {
        urb.Release();
        return Fail(client, EFAULT);
      }
    }
    // The submit is answered before the transfer is started, because the branches below may finish
    // it at once and hand it to a reap already held.
    Complete(client, 0, 0);
    if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
      ControlTransfer(&urb);
    } else if (urb.type != USBDEVFS_URB_TYPE_BULK || !model_.card_shape) {
      Finish(urb, -EPIPE, 0);
    } else if (halted_.count(urb.endpoint) != 0) {
      Finish(urb, -EPIPE, 0);
    } else if (urb.endpoint == kCommandEndpoint) {
      Command(urb);
    } else if (urb.endpoint == kStreamEndpoint) {
      // The FIFO writes straight into the URB's buffer. Its id is the link back to this entry when
      // the transfer completes or is cancelled.
      urb.fifo_id = fifo_->Queue(urb.data(), static_cast<uint32_t>(urb.length), clock_.NowMicros());
      pending_.push_back(urb);
      // Run may be asleep until an older due time or for its idle 20 ms; it has to work out again
      // when the stream needs it.
      wake_.notify_all();
    } else if (urb.endpoint == kReplyEndpoint) {
      pending_.push_back(urb);
      ServeReplies();
      wake_.notify_all();
    } else {
      Finish(urb, -EPIPE, 0);
    }
    return TRUE;
  }

  // Endpoint 0: GET_STATUS answers two zero bytes; anything else stalls.
  void ControlTransfer(Urb *urb) {
    uint8_t *setup = urb->data();
    // A control URB's buffer starts with the 8-byte setup packet and the data follows, so two
    // bytes of status need a length of at least 10. The actual length reported, 2, leaves the
    // setup packet out. The length test comes first because data() is null for an empty transfer.
    if (urb->length >= 10 && setup[0] == 0x80 && setup[1] == 0x00) {
      setup[8] = 0;
      setup[9] = 0;
      Finish(*urb, 0, 2);
      return;
    }
    Finish(*urb, -EPIPE, 0);
  }

  void Command(const Urb &urb) {
    if (stall_next_command_) {
      stall_next_command_ = false;
      halted_.insert(urb.endpoint);
      Finish(urb, -EPIPE, 0);
      return;
    }
    std::vector<uint8_t> packet(urb.data(), urb.data() + urb.length);
    commands_.push_back(packet);
    sim::Reply reply;
    firmware_->Handle(packet.data(), static_cast<uint32_t>(packet.size()), nullptr, &reply);
    // The stream is touched only if the firmware's reply begins with zero; a refused start or stop
    // leaves the FIFO and its counters as they were.
    if (packet.size() >= 2 && packet[0] == PacketMarker && reply.bytes[0] == 0) {
      if (packet[1] == CMD_START_STREAM) ResetStream();
      if (packet[1] == CMD_STOP) {
        // The card's own counters: packets it sent, samples its FIFO dropped.
        ServeStream(clock_.NowMicros());
        packets_at_stop_ = fifo_->packets_sent();
        fifo_->WriteStopCounters(&reply);
      }
    }
    Finish(urb, 0, urb.length);
    // The card answers every command, the start included.
    if (babble_next_reply_) {
      babble_next_reply_ = false;
      // Just the size is raised, not the contents. ServeReplies then finds that 65 bytes do not
      // fit a 64-byte read and reports an overflow.
      reply.size = kBabbleBytes;
    }
    if (drop_next_reply_) {
      drop_next_reply_ = false;
    } else if (replies_.size() < kReplyQueue) {
      replies_.push_back(reply);
    }
    ServeReplies();
  }

  // Gives the oldest reply to the oldest waiting read, one reply for each read. It is called both
  // when a read arrives and when a reply is queued, since either can come first. A 9-byte reply to
  // a 64-byte read ends with status 0 and an actual length of 9.
  void ServeReplies() {
    for (auto it = pending_.begin(); it != pending_.end() && !replies_.empty();) {
      if (it->endpoint != kReplyEndpoint) {
        ++it;
        continue;
      }
      const sim::Reply &reply = replies_.front();
      int size = static_cast<int>(reply.size);
      if (size > it->length || size > static_cast<int>(reply.bytes.size())) {
        // The packet does not fit the transfer: babble.
        size_t fits = std::min(static_cast<size_t>(it->length), reply.bytes.size());
        std::memcpy(it->data(), reply.bytes.data(), fits);
        // Finish copies the URB and touches the done and held lists but not pending_, so the
        // iterator is still good for the erase below.
        Finish(*it, -EOVERFLOW, static_cast<int>(fits));
      } else {
        std::memcpy(it->data(), reply.bytes.data(), static_cast<size_t>(size));
        Finish(*it, 0, size);
      }
      replies_.pop_front();
      it = pending_.erase(it);
    }
  }

  // --- The stream ---
  uint32_t UsbPacket() const { return model_.high_speed ? 512 : 64; }

  // The card's FIFO over the firmware's stream, as strict as the hardware.
  void MakeFifo() {
    sim::CardFifoOptions options;
    options.fifo_bytes = model_.fifo_bytes;
    options.usb_packet = static_cast<uint16_t>(UsbPacket());
    options.free_running = model_.free_running;
    fifo_ = std::make_unique<sim::CardFifo>(*firmware_, options);
  }

  void ResetStream() { fifo_->Restart(); }

  // The card's time moves on to `now`: the stream transfers the FIFO
  // completed go to the host. Returns when the next one will be due (0:
  // not while nothing changes).
  uint64_t ServeStream(uint64_t now) {
    fifo_->Advance(now);
    sim::FifoCompletion done;
    while (fifo_->TakeCompleted(&done)) {
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->fifo_id == done.id) {
          // Copied and erased before Finish, and the loop is left at once, because the erase
          // invalidates the iterator.
          Urb urb = *it;
          pending_.erase(it);
          Finish(urb, done.babble ? -EOVERFLOW : 0, static_cast<int>(done.bytes));
          break;
        }
      }
    }
    return fifo_->NextDue();
  }

  // --- Completion and reaping ---
  void Finish(const Urb &urb, int status, int actual) {
    // Moves a copy to done_. The caller must take the entry out of pending_ itself, or the same
    // references would be released twice.
    Urb done = urb;
    done.status = status;
    done.actual = actual;
    done_.push_back(done);
    AnswerHeldReaps();
  }

  // Hands `urb` to the reap `pointer` of its client.
  static void Deliver(UMockdevIoctlClient *client, UMockdevIoctlData *pointer, Urb &urb) {
    auto *u = static_cast<struct usbdevfs_urb *>(static_cast<void *>(urb.urb->data));
    u->status = urb.status;
    u->actual_length = urb.actual;
    // Stores the client's own address of the URB in its reap pointer, which is how the host tells
    // which transfer ended. Status and length must be written before Complete lets the client run
    // on.
    umockdev_ioctl_data_set_ptr(pointer, 0, urb.urb);
    Complete(client, 0, 0);
    urb.Release();
  }

  // Takes the client's oldest finished URB, so transfers are reaped in the order they completed.
  // Ownership passes to the caller, who has to deliver or release it.
  bool TakeDone(UMockdevIoctlClient *client, Urb *out) {
    for (auto it = done_.begin(); it != done_.end(); ++it) {
      if (it->client == client) {
        *out = *it;
        done_.erase(it);
        return true;
      }
    }
    return false;
  }

  void AnswerHeldReaps() {
    for (auto it = held_.begin(); it != held_.end();) {
      Urb urb;
      // Finished URBs are handed out before ENODEV is given, so a host learns how its transfers
      // ended even after the card has gone.
      if (TakeDone(it->client, &urb)) {
        Deliver(it->client, it->pointer, urb);
      } else if (gone_) {
        Complete(it->client, -1, ENODEV);
      } else {
        ++it;
        continue;
      }
      clients_[it->client].last_reap_empty = false;
      g_object_unref(it->pointer);
      g_object_unref(it->client);
      it = held_.erase(it);
    }
  }

  gboolean Reap(UMockdevIoctlClient *client, UMockdevIoctlData *arg) {
    UMockdevIoctlData *pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), nullptr);
    if (pointer == nullptr) return Fail(client, EFAULT);
    ClientState &state = clients_[client];
    Urb urb;
    // Looked up before the stale check, as the REAP_AFTER_DISCONNECT capability promises:
    // transfers ended by an unplug can still be collected.
    if (TakeDone(client, &urb)) {
      state.last_reap_empty = false;
      Deliver(client, pointer, urb);
      g_object_unref(pointer);
      return TRUE;
    }
    if (Stale(client)) {
      g_object_unref(pointer);
      return Fail(client, ENODEV);
    }
    if (!state.last_reap_empty) {
      // The node is a plain file, so the host's poll always wakes: answer
      // the first empty reap at once and hold the second, or its event loop
      // would spin.
      state.last_reap_empty = true;
      g_object_unref(pointer);
      return Fail(client, EAGAIN);
    }
    // The held entry takes over `pointer`, which is why it is not released here, and adds a
    // reference to the client. A reap held at 5000 us ends at 6000 us at the latest pass of Run
    // due then.
    held_.push_back({static_cast<UMockdevIoctlClient *>(g_object_ref(client)), pointer,
                     clock_.NowMicros() + kSecondReapHoldMicros});
    wake_.notify_all();
    return TRUE;
  }

  gboolean Discard(UMockdevIoctlClient *client, UMockdevIoctlData *arg) {
    // For this request the argument is itself the URB's address in the client, so it is compared
    // as a number and not followed. The client is compared too, since two processes may use the
    // same address.
    gulong address = *static_cast<gulong *>(static_cast<void *>(arg->data));
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->client == client && it->urb->client_addr == address) {
        Urb urb = *it;
        pending_.erase(it);
        // What the card already moved into it arrived (usbfs keeps it).
        uint32_t arrived = 0;
        if (urb.fifo_id != 0) fifo_->Cancel(urb.fifo_id, &arrived);
        Complete(client, 0, 0);
        // usbfs reports a discarded URB as -ENOENT, and the host still has to reap it. Bytes that
        // had arrived count: 1024 moved before the discard give an actual length of 1024.
        Finish(urb, -ENOENT, static_cast<int>(arrived));
        return TRUE;
      }
    }
    // A transfer that has already finished is no longer pending, so discarding it gives EINVAL and
    // its real result waits to be reaped.
    return Fail(client, EINVAL);
  }

  // Nothing of a closed client may stay behind: the FIFO would go on writing into its buffers, and
  // its claim would keep the next client out. Its held reaps are released without an answer.
  void Vanished(UMockdevIoctlClient *client) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto drop = [this, client](std::deque<Urb> &list) {
      for (auto it = list.begin(); it != list.end();) {
        if (it->client == client) {
          uint32_t ignored = 0;
          if (it->fifo_id != 0) fifo_->Cancel(it->fifo_id, &ignored);
          it->Release();
          it = list.erase(it);
        } else {
          ++it;
        }
      }
    };
    drop(pending_);
    drop(done_);
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->client == client) {
        g_object_unref(it->pointer);
        g_object_unref(it->client);
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
    clients_.erase(client);
  }

  // The card's own time: stream transfers when their samples exist, held
  // reaps when their hold ends.
  void Run() {
    RunAsHardware();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
      uint64_t now = clock_.NowMicros();
      uint64_t next = gone_ ? 0 : ServeStream(now);
      for (auto it = held_.begin(); it != held_.end();) {
        if (it->until <= now) {
          // last_reap_empty stays set, so the next empty reap is held again instead of being
          // answered at once.
          Complete(it->client, -1, EAGAIN);
          g_object_unref(it->pointer);
          g_object_unref(it->client);
          it = held_.erase(it);
        } else {
          // The sleep ends at whichever comes first, the next stream transfer or the earliest
          // hold. With now at 5000, a transfer due at 9000 and a hold until 6000, the wait is 1000
          // us.
          if (next == 0 || it->until < next) next = it->until;
          ++it;
        }
      }
      if (next == 0) {
        // Nothing is due, so this is a plain idle wait; a submit, a new hold or the destructor
        // wakes it sooner.
        wake_.wait_for(lock, std::chrono::milliseconds(20));
      } else if (next > now) {
        wake_.wait_for(lock, std::chrono::microseconds(next - now));
      }
    }
  }

  UMockdevTestbed *testbed_;
  CardModel model_;
  Clock &clock_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  bool quit_ = false;

  std::unique_ptr<sim::Firmware> firmware_;
  int devnum_ = 0;
  bool gone_ = false;
  bool busy_ = false;
  bool stall_next_command_ = false;
  bool drop_next_reply_ = false;
  bool babble_next_reply_ = false;
  std::set<uint8_t> halted_;
  std::deque<sim::Reply> replies_;
  std::vector<std::vector<uint8_t>> commands_;

  // Declared after firmware_, so it is destroyed first; it was built over that object.
  std::unique_ptr<sim::CardFifo> fifo_;
  uint64_t packets_at_stop_ = 0;

  // Transfers of all clients in the order of submission, stream and reply reads together. An URB
  // is in this list or in done_, not in both once a step is complete.
  std::deque<Urb> pending_;
  std::deque<Urb> done_;
  std::deque<HeldReap> held_;
  std::map<UMockdevIoctlClient *, ClientState> clients_;
  std::vector<UMockdevIoctlBase *> handlers_;
};

struct EmulatedBus::Impl {
  UMockdevTestbed *testbed = nullptr;
  std::vector<std::unique_ptr<CardImpl>> cards;
  // Counts up for each plug and replug and is not reused, so an old node's path never matches a
  // new one.
  int next_devnum = 2;
};

EmulatedBus::EmulatedBus() : impl_(std::make_unique<Impl>()) {
  impl_->testbed = umockdev_testbed_new();
  GError *error = nullptr;
  // The hub has to exist before any card, since the cards' sysfs paths lie below it.
  if (!umockdev_testbed_add_from_string(impl_->testbed, kRootHub, &error)) {
    std::fprintf(stderr, "emulated bus: %s\n", error ? error->message : "?");
    g_clear_error(&error);
  }
}

EmulatedBus::~EmulatedBus() {
  // The cards hold the testbed as a plain pointer and run threads of their own, so they go first.
  impl_->cards.clear();
  g_object_unref(impl_->testbed);
}

std::string EmulatedBus::root() const {
  gchar *dir = umockdev_testbed_get_root_dir(impl_->testbed);
  std::string out = dir;
  g_free(dir);
  return out;
}

static void AddDevice(UMockdevTestbed *testbed, const CardModel &model, int devnum) {
  GError *error = nullptr;
  std::string text = DeviceDescription(model, devnum);
  if (!umockdev_testbed_add_from_string(testbed, text.c_str(), &error)) {
    std::fprintf(stderr, "emulated bus: %s\n", error ? error->message : "?");
    g_clear_error(&error);
  }
}

// The reference stays good until the bus is destroyed, through unplugs and replugs, because the
// bus keeps the card object.
EmulatedCard &EmulatedBus::Plug(const CardModel &model) {
  int devnum = impl_->next_devnum++;
  auto card = std::make_unique<CardImpl>(impl_->testbed, model, devnum);
  card->Attach();
  AddDevice(impl_->testbed, card->model(), devnum);
  impl_->cards.push_back(std::move(card));
  return *impl_->cards.back();
}

void EmulatedBus::Unplug(EmulatedCard &card) {
  auto &impl = static_cast<CardImpl &>(card);
  // The transfers fail first, then the "remove" event goes out while the sysfs entry still exists,
  // and the entry is removed last.
  impl.Unplug();
  std::string sys = SysPath(impl.model().port);
  umockdev_testbed_uevent(impl_->testbed, sys.c_str(), "remove");
  umockdev_testbed_remove_device(impl_->testbed, sys.c_str());
}

void EmulatedBus::Replug(EmulatedCard &card) {
  auto &impl = static_cast<CardImpl &>(card);
  int devnum = impl_->next_devnum++;
  // Must come before Attach, which takes the node's path from the new device number.
  impl.Replug(devnum);
  impl.Attach();
  AddDevice(impl_->testbed, impl.model(), devnum);
}

// Takes all permission bits off the present node. Root may open it all the same, and a replug
// creates a new node that this does not affect.
void EmulatedBus::DenyAccess(EmulatedCard &card) {
  std::string path = root() + card.node();
  chmod(path.c_str(), 0);
}

}  // namespace kvq::usbtest
