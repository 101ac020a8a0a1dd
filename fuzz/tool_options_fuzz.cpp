// The kvqusb tool's numbers and options on arbitrary text. Each line of the
// input is one command-line argument of an application with an option of
// every kind the tool has (a count, a real quantity, a duration, a plain
// whole number, a list of them), each with a range. The parse must either
// refuse with CLI11's error or give values within their ranges; and every
// number the parsers accept, written back plainly, must parse to itself.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.h"
#include "numbers.h"

namespace {

using kvqtool::ParseCount;
using kvqtool::ParseDuration;
using kvqtool::ParseReal;
using kvqtool::ParseUnsigned;

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty() && lines.size() < 64) {
    auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

void CheckNumber(const std::string &text) {
  if (auto count = ParseCount(text)) {
    FUZZ_CHECK(ParseCount(fmt::format("{}", *count)) == *count);
    FUZZ_CHECK(ParseCount(fmt::format("0x{:x}", *count)) == *count);
    // A count without a binary prefix is a quantity too, the same one (to
    // a double's precision).
    if (auto real = ParseReal(text)) FUZZ_CHECK(*real == static_cast<double>(*count));
    if (text.find('i') == std::string::npos) FUZZ_CHECK(ParseReal(text).has_value());
  }
  if (auto plain = ParseUnsigned(text)) FUZZ_CHECK(ParseCount(text) == *plain);
  if (auto real = ParseReal(text)) {
    FUZZ_CHECK(std::isfinite(*real) && *real >= 0);
    FUZZ_CHECK(ParseReal(fmt::format("{}", *real)) == *real);
    FUZZ_CHECK(ParseDuration(text) == *real || !ParseDuration(text));
  }
  if (auto seconds = ParseDuration(text)) FUZZ_CHECK(std::isfinite(*seconds) && *seconds >= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<std::string> args =
      Lines(std::string_view(reinterpret_cast<const char *>(data), size));
  for (const auto &arg : args) CheckNumber(arg);

  CLI::App app("fuzz");
  std::optional<uint64_t> count, plain;
  std::optional<double> rate, duration;
  std::vector<uint64_t> list;
  kvqtool::AddCount(app, "--samples", &count, 1, UINT64_MAX / 2, "");
  kvqtool::AddReal(app, "--rate", &rate, 1250, 24e6, "");
  kvqtool::AddDuration(app, "--time", &duration, 1e-6, 1e9, "");
  kvqtool::AddUnsigned(app, "--byte", &plain, 0, 0xFF, "");
  kvqtool::AddUnsignedList(app, "BYTE", &list, 0, 0xFF, "");
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError &) {
    return 0;
  }
  if (count) FUZZ_CHECK(*count >= 1 && *count <= UINT64_MAX / 2);
  if (rate) FUZZ_CHECK(*rate >= 1250 && *rate <= 24e6);
  if (duration) FUZZ_CHECK(*duration >= 1e-6 && *duration <= 1e9);
  if (plain) FUZZ_CHECK(*plain <= 0xFF);
  for (uint64_t byte : list) FUZZ_CHECK(byte <= 0xFF);
  return 0;
}
