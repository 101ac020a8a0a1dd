#include "card.h"

#include <fmt/format.h>

#include "simulate_setting.h"

namespace kvqtool {

int Fail(const std::error_code &error) {
  fmt::print(stderr, "kvqusb: {} (code {})\n", error.message(), error.value());
  return kExitFailure;
}

int Complain(const std::string &text, int exit_code) {
  fmt::print(stderr, "kvqusb: {}\n", text);
  return exit_code;
}

int OpenCard(kvqusb::Card *card) {
  if (auto error = CheckSimulateSetting()) return Complain(*error, kExitUsage);
  std::error_code ec;
  *card = kvqusb::Card::open(ec);
  return ec ? Fail(ec) : kExitOk;
}

}  // namespace kvqtool
