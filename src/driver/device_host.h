// The device host: the platform's device calls served by the user-space
// driver (driver/card_driver.h) over buses of USB cards. A bus (real cards
// through libusb, the simulated cards) lists its cards' device paths and
// opens a UsbTransport for one; the host presents the cards under the
// card's interface class and keeps the handle table, each handle the card's
// driver, its pipe and, when the bus gives one, a request tap.
//
// Paths: "<prefix><rest>" names a card ("usb:1-2:vid_fff0&pid_00f3",
// "sim:0:vid_fff0&pid_00f3"); the card's path, a backslash and PIPE00,
// PIPE01 or PIPE02 names one of its pipes. Every handle open on one card
// shares one driver and one transport; when the last handle closes, the
// driver closes the transport, and when the last handle on PIPE02 closes,
// the stream ends. A card whose driver has seen it go is opened anew (a new
// plug gets a new driver), while the handles of the old plug keep failing
// with ERROR_DEVICE_NOT_CONNECTED. Handles count up and are never reused,
// so a stale handle stays invalid (ERROR_INVALID_HANDLE).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/card_driver.h"
#include "driver/usb_transport.h"
#include "platform/devices.h"

namespace kvq {

// One enumerated interface. The two failure fields let a bus present the
// enumeration quirks a real system has.
struct InterfaceEntry {
  std::string path;
  uint32_t enum_error = 0;    // nonzero: enumerating this index fails with it
  bool detail_fails = false;  // the interface's detail cannot be read
};

// Receives one line per open, close and device-control request (the trace).
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual void Line(const std::string &line) = 0;
};

}  // namespace kvq

namespace kvq::driver {

// Rules that one handle's requests pass on their way to the driver and
// back: the simulated card's test rules (fail a request, cut its answer),
// its request log, and what the card makes of an answer. A bus that has
// none gives no tap, and its handles go straight to the driver.
class RequestTap {
 public:
  virtual ~RequestTap() = default;

  // Before the driver: 0, or the error the request fails with instead;
  // *limit the bytes its answer may report (left as it is: no limit).
  virtual uint32_t Before(uint32_t code, const uint8_t *in, uint32_t in_size,
                          uint32_t *limit) = 0;
  // After the driver answered: the answer as the rules change it.
  virtual void After(uint32_t code, uint8_t *out, uint32_t out_size) = 0;

  // When the tap lets the buffer reads (which it never changes) go by:
  // while the word it was given holds its key, a buffer read goes straight
  // to the driver, with no call into the tap.
  const uint64_t *idle_word() const { return idle_word_; }
  uint64_t idle_key() const { return idle_key_; }

 protected:
  // The word the tap's owner keeps up to date, and the value of it that
  // means "idle" for this tap; given when the tap is made (the host reads
  // them once, at the open). Without a word the tap is never idle.
  void WatchIdle(const uint64_t *word, uint64_t key) {
    idle_word_ = word;
    idle_key_ = key;
  }

 private:
  const uint64_t *idle_word_ = nullptr;
  uint64_t idle_key_ = 0;
};

class CardBus {
 public:
  virtual ~CardBus() = default;

  // Whether `path` (a device path or a pipe path) names one of this bus's
  // cards; the host asks each bus in turn.
  virtual bool Owns(std::string_view path) const = 0;
  // Its present interfaces, in enumeration order: each card's device path
  // (a bus may add interfaces that are no card of ours).
  virtual void ListCards(std::vector<InterfaceEntry> *out) = 0;
  // Opens the device at `device_path` and claims its interface 0. Null with
  // *error: ERROR_FILE_NOT_FOUND (no such device now), ERROR_ACCESS_DENIED,
  // ERROR_BUSY (another program claimed it).
  virtual std::unique_ptr<UsbTransport> OpenTransport(std::string_view device_path,
                                                      uint32_t *error) = 0;
  // The driver's settings for that card, among them the version word that
  // IOCTL_GET_INFO answers.
  virtual DriverOptions OptionsFor(std::string_view device_path) = 0;
  // Asked first when a handle on `pipe` (0..2, or kDevicePath) of the card
  // at `device_path` opens: 0 with *tap the handle's tap (left null: none),
  // or the error the open fails with.
  virtual uint32_t OpenTap(std::string_view /*device_path*/, int /*pipe*/,
                           std::unique_ptr<RequestTap> * /*tap*/) {
    return 0;
  }
  // Why `path` would not open with `error`, and the fix; the program that
  // holds it when that can be told. Empty when the bus cannot tell more.
  virtual std::string ExplainOpenFailure(std::string_view /*path*/, uint32_t /*error*/,
                                         ProcessName * /*holder*/) {
    return {};
  }
};

class UsbDeviceHost final : public DeviceHost {
 public:
  // `loader` runs once, the first time devices are needed, to add the buses
  // (production reads the simulated card's setting there). The buses count
  // as loaded only once it has run to its end: memory running out in it
  // leaves no bus behind, and the next search loads them again instead of
  // finding no card for the rest of the process.
  explicit UsbDeviceHost(std::function<void(UsbDeviceHost &)> loader = nullptr);
  ~UsbDeviceHost() override;
  UsbDeviceHost(const UsbDeviceHost &) = delete;
  UsbDeviceHost &operator=(const UsbDeviceHost &) = delete;

  void AddBus(std::shared_ptr<CardBus> bus);
  // Every open, close and request from now on, as one line each (null: none).
  void SetTrace(std::shared_ptr<TraceSink> trace);
  bool HasBuses() const;
  // Cards with an open driver (tests check none is left behind).
  size_t open_drivers() const;

  // --- DeviceHost ---
  bool Serving() override;
  DeviceSet OpenDeviceSet(const InterfaceClass &cls) override;
  uint32_t EnumDeviceInterface(DeviceSet set, const InterfaceClass &cls, uint32_t index,
                               DeviceInterface *iface) override;
  uint32_t GetDeviceInterfacePath(DeviceSet set, const DeviceInterface &iface,
                                  std::string *path) override;
  void CloseDeviceSet(DeviceSet set) override;
  Handle CreateFile(const char *path, uint32_t attributes, uint32_t *error) override;
  uint32_t CloseHandle(Handle handle) override;
  bool Owns(Handle handle) const override;
  uint32_t DeviceIoControl(Handle handle, uint32_t code, const void *in, uint32_t in_size,
                           void *out, uint32_t out_size, uint32_t *bytes_returned) override;
  // The owning bus's explanation.
  std::string ExplainOpenFailure(const char *path, uint32_t error, ProcessName *holder) override;
  size_t OpenHandleCount() const override;

  struct Impl;

 private:
  void LoadBusesOnce();

  // Where a handle's requests go: its driver and pipe, and the tap that
  // sees them (null: the bus gave none) with its idle word and key. A
  // buffer read skips the tap while the word holds the key (kNeverIdle and
  // another key for a tap that has no word).
  struct Route {
    CardDriver *driver = nullptr;
    int pipe = kDevicePath;
    RequestTap *tap = nullptr;
    const uint64_t *idle_word = nullptr;
    uint64_t idle_key = 0;
    // The request goes straight to the driver, past the tap.
    bool Straight(uint32_t code) const;
  };

  std::unique_ptr<Impl> impl_;
  // The newest open PIPE02 handle and its route, kept beside the pointer to
  // the rest, so that a stream's requests read this one line instead of the
  // handle table. Set when such a handle opens (never while a trace runs),
  // cleared when it closes or a trace starts; id 0: none.
  struct StreamHandle {
    uintptr_t id = 0;
    Route route;
  };
  StreamHandle stream_;
};

}  // namespace kvq::driver
