// A program built with kvqusb.hpp against this library, run on it and on a
// library of only the eighteen functions (LD_LIBRARY_PATH): on the older one
// it still loads and opens (no card there), and choosing says that it needs a
// newer library instead of failing to load or crashing.
//   choice_client new|older
#include <cstdio>
#include <cstring>
#include <string>

#include "kvqusb.hpp"

namespace {

int failures = 0;

void Expect(bool ok, const char *what) {
  if (!ok) {
    std::printf("FAIL: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main(int argc, char **argv) {
  const bool older = argc > 1 && std::strcmp(argv[1], "older") == 0;
  std::error_code ec;
  std::vector<kvqusb::CardEntry> cards = kvqusb::list_cards(ec);
  kvqusb::Card any = kvqusb::Card::open(kvqusb::Choice{}, ec);
  const std::error_code any_error = ec;
  kvqusb::Card chosen = kvqusb::Card::open({.device = "", .serial = 5}, ec);
  const std::error_code chosen_error = ec;
  const std::optional<kvqusb::ProcessInfo> holder = kvqusb::other_process();
  const std::string busy = kvqusb::describe(kvqusb::make_error_code(kvqusb::errc::other_process));
  if (older) {
    kvqusb::list_cards(ec);
    Expect(ec == kvqusb::errc::needs_newer_library, "listing says it needs a newer library");
    Expect(ec.message().find("needs a newer kvqusb library") != std::string::npos,
           "with a message that says so");
    Expect(any_error == kvqusb::errc::not_connected, "no choice: the library's own search");
    Expect(chosen_error == kvqusb::errc::needs_newer_library, "a choice needs a newer library");
    Expect(!holder, "no holder from an older library");
    Expect(busy == "Unknown error code! (code 2)", "code 2 without a holder");
  } else {
    Expect(!ec || ec == kvqusb::errc::not_connected, "the new library chooses");
    Expect(chosen_error == kvqusb::errc::not_connected, "no card with serial 5: not connected");
    Expect(holder && holder->pid == 0 && holder->text == "an unknown process",
           "the new library names the holder (nobody)");
  }
  std::printf("%s: %s (%d failed)\n", older ? "older" : "new", failures ? "FAILED" : "passed",
              failures);
  return failures == 0 ? 0 : 1;
}
