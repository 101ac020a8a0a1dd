// A bus of USB cards behind the one user-space driver. A concrete bus (real
// cards through libusb, the simulated cards) lists its cards' device paths
// and opens a UsbTransport for one; this base turns that into the DeviceBus
// that the DeviceRouter asks: interfaces under the card's interface class,
// and device files whose requests the driver (driver/card_driver.h) serves.
//
// Paths: "<prefix><rest>" names a card ("usb:1-2:vid_fff0&pid_00f3",
// "sim:0:vid_fff0&pid_00f3"); the card's path, a backslash and PIPE00,
// PIPE01 or PIPE02 names one of its pipes. Every handle open on one card
// shares one driver and one transport; when the last handle closes, the
// driver closes the transport. A card whose driver has seen it go is opened
// anew (a new plug gets a new driver), while the handles of the old plug keep
// failing with ERROR_DEVICE_NOT_CONNECTED.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/card_driver.h"
#include "driver/usb_transport.h"
#include "platform/device_bus.h"

namespace kvq::driver {

class UsbDeviceBus : public DeviceBus {
 public:
  explicit UsbDeviceBus(std::string prefix);
  ~UsbDeviceBus() override;

  // --- What a concrete bus implements ---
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

  // --- DeviceBus ---
  // The cards, under the card's interface class only.
  void ListInterfaces(const InterfaceClass &cls, std::vector<InterfaceEntry> *out) override;
  // Paths that start with the prefix.
  bool Owns(std::string_view path) const override;
  // A card's device path or one of its pipes.
  std::unique_ptr<DeviceFile> Open(std::string_view path, uint32_t *error) override;

  // Cards with an open driver (tests check none is left behind).
  size_t open_drivers() const;

  // The pipe `path` names: 0..2 when it ends in a backslash and a pipe name,
  // else kDevicePath; *device_path the card's path. False for "".
  static bool SplitPath(std::string_view path, std::string *device_path, int *pipe);

  // The open cards, shared with the files opened on them.
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::string prefix_;
};

}  // namespace kvq::driver
