// kvqusb-gadget: this machine's USB device controller becomes the card.
//
//   kvqusb-gadget --ffs /dev/kvqusb-ffs --gadget /sys/kernel/config/usb_gadget/kvqusb
//                 [--card gen=2,serial=7,signal=counter] [--control /run/kvqusb-gadget.sock]
//
// kvqusb-gadget-setup (beside it) makes the configfs gadget and mounts its
// FunctionFS; see the README, "Emulating a card on a Linux board".
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "faults.h"
#include "gadget.h"
#include "sim/card_settings.h"

// Everything on the command line is turned into options before the Gadget is constructed, so a bad
// --card or --fault ends the program with status 2 and no gadget built. After that the exit status
// is whatever Run returns.
int main(int argc, char **argv) {
  CLI::App app{
      "Makes this machine's USB device controller be a KVQ USB A/D card: FunctionFS carries the\n"
      "card's interface, the library's own firmware model answers (it is not the card's real\n"
      "firmware). Runs until SIGINT or SIGTERM.",
      "kvqusb-gadget"};
  kvqgadget::Options options;
  // The default takes the same path through ParseSettings as a text the user gives.
  std::string card = "gen=2";
  std::vector<std::string> faults;
  app.add_option("--ffs", options.ffs_dir, "The FunctionFS mount of the gadget's function")
      ->required();
  app.add_option("--gadget", options.gadget_dir,
                 "The configfs gadget to bind to the controller at start (and unbind at exit)");
  app.add_option("--udc", options.udc, "The controller to bind to (default: the first one)");
  app.add_option("--control", options.control,
                 "A Unix socket (mode 0600) that takes one fault per line and answers 'ok'");
  app.add_option("--card", card,
                 "The card, as KVQUSB_SIMULATE describes one: gen=1|2, serial=N, firmware=A.B, "
                 "signal=sine|square|triangle|sawtooth|noise|counter, tone=HZ, state=FILE, ...");
  // The range, 64 bytes to 64 MiB (67108864), is checked only for a value that is given. Leaving
  // the option out keeps fifo_bytes at 0, which stands for a real card's size, while an explicit
  // --fifo 0 is refused.
  app.add_option("--fifo", options.fifo_bytes, "The card's FIFO in bytes (default: a real card's)")
      ->check(CLI::Range(64u, 64u << 20));
  // CLI11 lets a vector option repeat and take several arguments, so a fault with spaces must be
  // quoted: unquoted, halt 2 after 100 would arrive as four separate faults.
  app.add_option("--fault", faults,
                 "A fault to play, as the control socket takes it: 'halt PIPE [at OPCODE]', "
                 "'halt 2 after PACKETS', 'reply late MS|missing|short|babble [at OPCODE]'");
  app.add_flag("-v,--verbose", options.verbose, "Say every command and fault on standard error");
  CLI11_PARSE(app, argc, argv);

  std::string error;
  std::optional<kvq::sim::CardSettings> settings = kvq::sim::ParseSettings(card, &error);
  if (!settings) {
    std::fprintf(stderr, "kvqusb-gadget: --card: %s\n", error.c_str());
    return 2;
  }
  options.card = *settings;
  options.card.pace = settings->pace;
  // Faults keep their command-line order, and the first that does not parse ends the program.
  for (const std::string &line : faults) {
    std::optional<kvqgadget::Fault> fault = kvqgadget::ParseFault(line, &error);
    if (!fault) {
      std::fprintf(stderr, "kvqusb-gadget: --fault '%s': %s\n", line.c_str(), error.c_str());
      return 2;
    }
    options.faults.push_back(*fault);
  }
  // The options are moved from here and must not be read afterwards.
  kvqgadget::Gadget gadget(std::move(options));
  return gadget.Run();
}
