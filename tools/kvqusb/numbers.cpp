#include "numbers.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace kvqtool {
namespace {

bool StartsWithHexPrefix(std::string_view text) {
  return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// The whole text must be consumed: "12abc" is no number.
template <typename T>
std::optional<T> FromChars(std::string_view text, int base) {
  T value{};
  const char *end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::string RangeText(uint64_t min, uint64_t max) {
  return fmt::format("from {} to {} (0x{:X})", min, max, max);
}

}  // namespace

std::optional<uint64_t> ParseUnsigned(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (StartsWithHexPrefix(text)) return FromChars<uint64_t>(text.substr(2), 16);
  return FromChars<uint64_t>(text, 10);
}

std::optional<double> ParseReal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (StartsWithHexPrefix(text)) {
    auto whole = ParseUnsigned(text);
    if (!whole) return std::nullopt;
    return static_cast<double>(*whole);
  }
  double value = 0;
  const char *end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

uint64_t UnsignedInRange(const std::string &name, const std::string &text, uint64_t min,
                         uint64_t max) {
  auto value = ParseUnsigned(text);
  if (!value || *value < min || *value > max) {
    throw CLI::ValidationError(
        name, fmt::format("'{}' is not a whole number {} (decimal or 0x hex)", text,
                          RangeText(min, max)));
  }
  return *value;
}

double RealInRange(const std::string &name, const std::string &text, double min, double max) {
  auto value = ParseReal(text);
  if (!value || *value < min || *value > max) {
    throw CLI::ValidationError(name,
                               fmt::format("'{}' is not a number from {} to {}", text, min, max));
  }
  return *value;
}

CLI::Option *AddUnsigned(CLI::App &app, const std::string &name, std::optional<uint64_t> *out,
                         uint64_t min, uint64_t max, const std::string &help) {
  auto *option = app.add_option_function<std::string>(
      name,
      [name, out, min, max](const std::string &text) {
        *out = UnsignedInRange(name, text, min, max);
      },
      help);
  return option->type_name("N");
}

CLI::Option *AddReal(CLI::App &app, const std::string &name, std::optional<double> *out, double min,
                     double max, const std::string &help) {
  auto *option = app.add_option_function<std::string>(
      name,
      [name, out, min, max](const std::string &text) { *out = RealInRange(name, text, min, max); },
      help);
  return option->type_name("X");
}

CLI::Option *AddUnsignedList(CLI::App &app, const std::string &name, std::vector<uint64_t> *out,
                             uint64_t min, uint64_t max, const std::string &help) {
  auto *option = app.add_option_function<std::vector<std::string>>(
      name,
      [name, out, min, max](const std::vector<std::string> &texts) {
        out->clear();
        for (const auto &text : texts) out->push_back(UnsignedInRange(name, text, min, max));
      },
      help);
  return option->type_name("N");
}

}  // namespace kvqtool
