// kvqusb-gadget: a Linux machine with a USB device controller is the card.
// FunctionFS gives us the card's interface (descriptors.h); behind it runs
// the library's own firmware model (sim::Firmware: the commands, replies and
// what the card keeps) and the strict card FIFO (sim::CardFifo: samples made
// in real time, dropped when nobody reads), and the faults of faults.h.
//
// Threads, one per endpoint, each the only one doing I/O on its endpoint
// file (FunctionFS holds an endpoint's lock for the length of a blocking
// transfer): ep0's events; commands (PIPE00); replies (PIPE01); the stream
// (PIPE02); and the control socket. A thread blocked in a transfer is
// interrupted with SIGUSR1 when it must halt its endpoint or drop what it
// was sending.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "faults.h"
#include "sim/card_settings.h"

namespace kvqgadget {

struct Options {
  std::string ffs_dir;     // the FunctionFS mount of the gadget's function
  std::string gadget_dir;  // its configfs gadget: bound at start, unbound at exit
  std::string udc;         // the controller to bind to (empty: the first one)
  std::string control;     // the control socket's path (empty: none)
  kvq::sim::CardSettings card;
  uint32_t fifo_bytes = 0;  // 0: a real card's
  std::vector<Fault> faults;
  bool verbose = false;
};

class Gadget {
 public:
  explicit Gadget(Options options);
  ~Gadget();
  // Until SIGINT or SIGTERM; the exit status.
  int Run();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvqgadget
