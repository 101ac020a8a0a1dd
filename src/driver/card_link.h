// What the pipes of one open card share: its transport, the driver's lock
// and the condition a waiting request sleeps on, whether the card is gone,
// and how a failed transfer is told from a card that went away.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "driver/usb_transport.h"
#include "protocol/stream_parameters.h"

namespace kvq::driver {

// What the driver knows of a card between opens of its pipes (the library
// closes them after most calls, so a driver lives for one call or one
// acquisition): the stream the card was last programmed for, learnt from
// the CMD_SET_PARAMETERS it passed on and the card accepted. The card keeps
// that until it is unplugged, and so does this.
struct CardMemory {
  std::mutex mu;
  std::optional<StreamParameters> programmed;
};

class CardLink : public GoneListener {
 public:
  CardLink(std::unique_ptr<UsbTransport> transport, std::shared_ptr<CardMemory> memory);
  ~CardLink() override;
  CardLink(const CardLink &) = delete;
  CardLink &operator=(const CardLink &) = delete;

  UsbTransport &transport() { return *transport_; }
  CardMemory &memory() { return *memory_; }
  // Lets the transport go (after every transfer it made was destroyed).
  void CloseTransport() { transport_.reset(); }

  // The card went away: every request fails from now on.
  void DeviceGone() override;
  // The same, told by the driver itself; takes `mu`.
  void MarkGone();

  // The error a failed transfer reports, called without `mu`. A card
  // unplugged with transfers in flight often fails them as plain transfer
  // errors before the bus says it is gone: a standard GET_STATUS tells a
  // card that is gone from one that failed a transfer.
  uint32_t Failure(TransferStatus status);
  // Whether the card answers a standard GET_STATUS, called without `mu`.
  bool Answers();
  // A stall halts the endpoint on the card, and babble halts the host's
  // side of it; either stays (across opens, across processes) until it is
  // cleared, so it is cleared here, by the request that met it. Called
  // without `mu`.
  void ClearHaltAfter(uint8_t endpoint, TransferStatus status);

  // The driver's lock and what every request reads first, close together;
  // then what a waiting request sleeps on.
  LinkMutex mu;
  std::atomic<bool> gone{false};

 private:
  std::unique_ptr<UsbTransport> transport_;

 public:
  LinkWake wake;

 private:
  std::shared_ptr<CardMemory> memory_;
};

}  // namespace kvq::driver
