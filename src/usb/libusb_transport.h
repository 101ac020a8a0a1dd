// One open card on libusb, as the driver's UsbTransport: the device handle
// that the three pipes share, the claim of interface 0, and the event
// thread that runs libusb's completions while the card is open (joined when
// it closes). Without that thread nobody would reap the stream's transfers
// between the library's requests: the card's FIFO would overflow, and that
// loss would be invisible.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/usb_transport.h"
#include "usb/usb_context.h"

struct libusb_device_handle;

namespace kvq::usb {

class LibusbTransport : public driver::UsbTransport {
 public:
  // Opens `card` and claims interface 0. Null with *error set (a Windows
  // error number: access denied, busy, file not found) when it cannot.
  static std::unique_ptr<LibusbTransport> Open(std::shared_ptr<UsbContext> context,
                                               const FoundCard &card, uint32_t *error);
  // Releases the interface, stops the event thread and closes the handle.
  ~LibusbTransport() override;

  const driver::UsbDescription &description() const override { return description_; }
  driver::TransferResult BulkOut(uint8_t endpoint, const uint8_t *data, uint32_t length,
                                 uint32_t timeout_ms) override;
  driver::TransferResult BulkIn(uint8_t endpoint, uint8_t *data, uint32_t length,
                                uint32_t timeout_ms) override;
  driver::TransferStatus GetStatus() override;
  driver::TransferStatus ClearHalt(uint8_t endpoint) override;
  std::unique_ptr<driver::AsyncInTransfer> AllocateInTransfer(
      uint8_t endpoint, uint32_t length, driver::TransferListener *listener) override;
  void SetGoneListener(driver::GoneListener *listener) override;
  Clock &clock() override;

  // What a transfer's end says about the card: after a "no device" the
  // event thread tells the gone listener (once).
  void Noticed(driver::TransferStatus status);
  // Tells the gone listener now; only on the event thread.
  void TellGone();
  libusb_device_handle *handle() const { return handle_; }

 private:
  LibusbTransport(std::shared_ptr<UsbContext> context, libusb_device_handle *handle,
                  driver::UsbDescription description);
  void RunEvents();
  driver::TransferResult Bulk(uint8_t endpoint, uint8_t *data, uint32_t length,
                              uint32_t timeout_ms);

  std::shared_ptr<UsbContext> context_;
  libusb_device_handle *handle_;
  driver::UsbDescription description_;
  std::atomic<bool> stop_events_{false};
  std::thread events_;
  std::vector<int> device_fds_;  // the card's usbfs descriptor

  std::atomic<bool> gone_seen_{false};
  std::mutex gone_mutex_;  // held while the gone listener runs
  driver::GoneListener *gone_listener_ = nullptr;
  bool gone_told_ = false;
};

}  // namespace kvq::usb
