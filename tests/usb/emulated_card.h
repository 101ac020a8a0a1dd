// An emulated card on an emulated USB bus, for testing the real libusb path
// without hardware. umockdev presents a root hub on bus 1 and cards on its
// ports (sysfs attributes, descriptors, a usbfs device node); every usbfs
// request on a card's node is answered here, with the simulated card's
// firmware model as the card: commands arrive on the first bulk OUT
// endpoint, replies leave on the first bulk IN endpoint, samples stream on
// the second, paced in real time.
//
// The process that creates an EmulatedBus must be linked with umockdev's
// preload library (tests/usb/CMakeLists.txt does that), so that libusb in the
// same process, and the programs it starts, see the emulated bus instead of
// the machine's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/card_fifo.h"
#include "sim/card_settings.h"

namespace kvq::usbtest {

// What sits on a port.
struct CardModel {
  uint16_t vendor = 0;         // 0: the build's card vendor
  uint16_t product = 0x00f3;   // 00f1 first generation, 00f3 second
  bool high_speed = true;      // 480 Mbit/s (512-byte packets) or 12 (64)
  int port = 2;                // on the root hub of bus 1
  bool card_shape = true;      // interface 0: bulk OUT, bulk IN, bulk IN
  bool free_running = false;   // samples as fast as the host takes them
  // What the card's FIFO holds when the host does not take the samples in
  // time; whole card packets beyond it are dropped (the stop's second
  // counter). A real card's holds a few KiB.
  uint32_t fifo_bytes = sim::kDefaultFifoBytes;
  sim::CardSettings settings;  // the firmware (generation follows `product`)
};

class EmulatedCard {
 public:
  virtual ~EmulatedCard() = default;
  virtual const CardModel &model() const = 0;
  // The next command stalls its endpoint until the host clears the halt.
  virtual void StallNextCommand() = 0;
  // The firmware takes the next command but sends no reply.
  virtual void DropNextReply() = 0;
  // The next reply is longer than a packet: the host sees babble.
  virtual void BabbleNextReply() = 0;
  // Claiming interface 0 fails as if another program held it.
  virtual void SetBusy(bool busy) = 0;
  // Command packets received, as sent.
  virtual std::vector<std::vector<uint8_t>> commands() const = 0;
  // Stream packets sent (whole card packets), words sent, and packets the
  // card's FIFO dropped because the host did not take them in time.
  virtual uint64_t packets_sent() const = 0;
  virtual uint64_t words_sent() const = 0;
  virtual uint64_t packets_dropped() const = 0;
  // Stream packets sent when CMD_STOP came (what the card reports; what
  // waited in its FIFO still goes out after it).
  virtual uint64_t packets_at_stop() const = 0;
  // Some program holds the claim of interface 0.
  virtual bool claimed() const = 0;
  // The device node, e.g. "/dev/bus/usb/001/002".
  virtual std::string node() const = 0;
};

class EmulatedBus {
 public:
  EmulatedBus();
  ~EmulatedBus();
  EmulatedBus(const EmulatedBus &) = delete;
  EmulatedBus &operator=(const EmulatedBus &) = delete;

  // Plugs a device in (with the "add" uevent). The card lives as long as
  // the bus.
  EmulatedCard &Plug(const CardModel &model);
  // The device leaves: its transfers fail with -ESHUTDOWN, every later
  // request with -ENODEV, and a "remove" uevent goes out.
  void Unplug(EmulatedCard &card);
  // Back on the same port, with a new device number and a fresh firmware
  // (the state a power cycle keeps stays).
  void Replug(EmulatedCard &card);
  // The node refuses to be opened (its permissions are taken away).
  void DenyAccess(EmulatedCard &card);

  // The root of the emulated file system (what UMOCKDEV_DIR names).
  std::string root() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The description of one device in umockdev's text format (no comment lines:
// the format has none). Exposed for the benchmark and for inspection.
std::string DeviceDescription(const CardModel &model, int devnum);

}  // namespace kvq::usbtest
