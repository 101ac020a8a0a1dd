// The user-space driver of one card: the eight device-control requests on
// the three pipes, implemented once over a UsbTransport, for a real card and
// for the simulated one.
//
// - PIPE00: IOCTL_WRITE_COMMAND (one bulk OUT transfer), IOCTL_GET_INFO (the
//   driver's version word and HighSpeed; a GET_STATUS checks the card is
//   there), IOCTL_GET_READY (1 once the stream's transfers are all waiting).
// - PIPE01: IOCTL_READ_REPLY, the reply to the newest command only, waited
//   for up to 1 s.
// - PIPE02: IOCTL_STREAM_BEGIN / IOCTL_STREAM_END and the two buffer
//   requests, served from a ring of buffers that several asynchronous bulk
//   transfers fill. Buffer errors: 7 no stream, 12 once after an overrun,
//   17 when no buffer completed within the bounded wait,
//   ERROR_INSUFFICIENT_BUFFER for a client buffer that is too small.
// - Once the card is gone every request fails with
//   ERROR_DEVICE_NOT_CONNECTED; other transfer failures are ERROR_IO_DEVICE.
//
// Completions may arrive on another thread; the driver's state is guarded by
// one lock and a waiting request sleeps on a condition, never spins.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "driver/card_link.h"
#include "driver/stream_plan.h"
#include "driver/usb_transport.h"
#include "protocol/stream_parameters.h"

namespace kvq::driver {

// What the bus tells the driver when it makes it.
struct DriverOptions {
  uint32_t version_word = 0;   // IOCTL_GET_INFO's word 0 (the record's DriverInfo)
  uint32_t ring_buffers = 16;  // buffers the ring holds
  // Shared by the drivers of one plug of the card; null: the driver keeps
  // its own.
  std::shared_ptr<CardMemory> memory;
};

// How long a buffer request waits for a buffer before it answers "not
// ready" (17), and how long a command's write and then its reply may each
// take.
inline constexpr uint64_t kBufferWaitMicros = 1'000'000;
inline constexpr uint32_t kCommandTimeoutMs = 1000;

// The pipes by number; kDevicePath is a handle on the device path itself,
// which takes no request.
inline constexpr int kDevicePath = -1;
inline constexpr int kPipeCount = 3;

class CardDriver {
 public:
  // Takes the transport over. Null, with *error = ERROR_FILE_NOT_FOUND, when
  // the device's interface 0 is not a card's (three bulk endpoints: OUT, IN,
  // IN).
  static std::unique_ptr<CardDriver> Create(std::unique_ptr<UsbTransport> transport,
                                            const DriverOptions &options, uint32_t *error);
  ~CardDriver();
  CardDriver(const CardDriver &) = delete;
  CardDriver &operator=(const CardDriver &) = delete;

  // One request on `pipe` (0..2, or kDevicePath). 0 with *returned set, or
  // the Windows error number of the failure, with *returned 0.
  uint32_t Control(int pipe, uint32_t code, const void *in, uint32_t in_size, void *out,
                   uint32_t out_size, uint32_t *returned);

  // Clears a halt on each of the card's three endpoints: a halt stays on the
  // card across opens, and a program that ended (or was killed) between
  // meeting one and clearing it leaves it there. 0, or the error of the
  // first clear that failed.
  uint32_t ClearHalts();

  // The last handle on PIPE02 was closed: a running stream ends (its
  // transfers are cancelled and reaped).
  void StreamPipeClosed();

  // The card went away: every request fails from now on.
  bool gone() const;

  // Transfers on PIPE02 in flight now (tests check none is left behind).
  int transfers_in_flight() const;
  // The plan of the stream begun last (tests check it).
  StreamPlan stream_plan() const;

 private:
  struct State;
  explicit CardDriver(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kvq::driver
