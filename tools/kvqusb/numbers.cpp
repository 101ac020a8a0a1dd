/*
 * Turns command-line text into integers, counts with prefixes, reals and durations, and registers
 * options that range-check them. The Parse functions return nullopt for text they do not accept;
 * the InRange functions turn that, or a value out of range, into a CLI::ValidationError, which
 * parsing reports as a usage error. Numbers with a point, exponent or prefix first become a digit
 * string and a power of ten, so nothing is rounded before the final conversion. The Add functions
 * store results through caller-owned pointers, which must stay valid until parsing is done.
 */
#include "numbers.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace kvqtool {
namespace {

// 128 bits let ToWhole multiply first and compare with the 64-bit limit afterwards; __extension__
// keeps pedantic builds quiet about the non-standard type.
__extension__ typedef unsigned __int128 Wide;

bool StartsWithHexPrefix(std::string_view text) {
  // Needs something after the prefix; a bare "0x" goes on as decimal and fails at the x.
  return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// The whole text must be consumed: "12abc" is no number.
template <typename T>
std::optional<T> FromChars(std::string_view text, int base) {
  T value{};
  const char *end = text.data() + text.size();
  // from_chars skips no spaces and takes no plus sign, and for an unsigned type no minus either,
  // so " 12", "+12" and "-12" are all refused.
  auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number as its digits and a power of ten: "2.50e3" is 250 x 10^1.
struct Decimal {
  std::string digits;  // at least one
  int exponent = 0;
};

// Exponents beyond this are refused rather than computed with.
constexpr int kLargestExponent = 9999;

// "12", "2.5", ".5", "5.", with "e6", "E-3" when `exponent_allowed`.
std::optional<Decimal> ParseDecimal(std::string_view text, bool exponent_allowed) {
  Decimal number;
  size_t i = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    if (IsDigit(text[i])) {
      number.digits += text[i];
      // Digits after the point are kept as if it were absent, and the exponent makes up for it:
      // "2.50" becomes "250" with exponent -2.
      if (point) --number.exponent;
    } else if (text[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // Refuses "", "." and text that starts with a letter or sign.
  if (number.digits.empty()) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E') && exponent_allowed) {
    ++i;
    bool negative = false;
    // The sign is consumed either way; only a minus sets the flag.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const size_t first = i;
    int power = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      power = power * 10 + (text[i] - '0');
      // Testing inside the loop keeps power from overflowing: it is at most 9999 before a step, so
      // at most 99999 after it.
      if (power > kLargestExponent) return std::nullopt;
    }
    // An e with no digits after it, as in "1e" or "1e+", is no number.
    if (i == first) return std::nullopt;
    number.exponent += negative ? -power : power;
  }
  // Whatever stopped the scan early, such as a second point or a space, is refused here.
  if (i != text.size()) return std::nullopt;
  return number;
}

// A number's text split into the number and a trailing unit of letters
// ("2.5k" -> "2.5", "k"); a letter e between digits belongs to the number.
std::pair<std::string_view, std::string_view> SplitUnit(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && std::isalpha(static_cast<unsigned char>(text[end - 1])) != 0) --end;
  return {text.substr(0, end), text.substr(end)};
}

struct Prefix {
  std::string_view name;
  int decimal_exponent;  // 10^this
  int binary_exponent;   // and 2^this
};
// Names match exactly and case counts: "k" and "K" are both 1000, while "m" is no prefix. "Ki" is
// 1024.
constexpr Prefix kCountPrefixes[] = {{"k", 3, 0},   {"K", 3, 0},   {"M", 6, 0},  {"G", 9, 0},
                                     {"Ki", 0, 10}, {"Mi", 0, 20}, {"Gi", 0, 30}};
// Without binary prefixes, "1Ki" is accepted as a count but not as a real.
constexpr Prefix kRealPrefixes[] = {{"k", 3, 0}, {"K", 3, 0}, {"M", 6, 0}, {"G", 9, 0}};

template <size_t N>
const Prefix *FindPrefix(const Prefix (&table)[N], std::string_view name) {
  for (const Prefix &prefix : table) {
    if (prefix.name == name) return &prefix;
  }
  return nullptr;
}

// The mantissa and the prefix of a number with an SI (or binary) prefix; a
// mantissa with an exponent takes no prefix ("1e3k" is no number).
template <size_t N>
std::optional<Decimal> ParseWithPrefix(std::string_view text, const Prefix (&table)[N],
                                       int *binary_exponent) {
  auto [mantissa, unit] = SplitUnit(text);
  *binary_exponent = 0;
  // Only a number without a unit may carry an exponent.
  if (unit.empty()) return ParseDecimal(text, true);
  const Prefix *prefix = FindPrefix(table, unit);
  if (prefix == nullptr) return std::nullopt;
  auto number = ParseDecimal(mantissa, false);
  if (!number) return std::nullopt;
  // Adds to the exponent the point left behind: "2.5k" is "25" with -1 + 3 = 2, which is 2500.
  number->exponent += prefix->decimal_exponent;
  *binary_exponent = prefix->binary_exponent;
  return number;
}

// The value of digits x 10^exponent, correctly rounded; nullopt beyond the
// range of a double.
std::optional<double> ToDouble(const Decimal &number) {
  // Going through text means one rounding in all: "44.1k" becomes "441e2" and is read as 44100,
  // with no 44.1 rounded first and then multiplied.
  const std::string text = fmt::format("{}e{}", number.digits, number.exponent);
  double value = 0;
  auto [ptr, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// digits x 10^exponent x 2^binary_exponent when that is a whole number that
// fits 64 bits.
std::optional<uint64_t> ToWhole(const Decimal &number, int binary_exponent) {
  constexpr Wide kMax = std::numeric_limits<uint64_t>::max();
  size_t first = number.digits.find_first_not_of('0');
  // Zero stays zero whatever its exponent. Past this point the value is at least 1.
  if (first == std::string::npos) return 0;
  std::string_view digits = std::string_view(number.digits).substr(first);
  if (digits.size() > 20) return std::nullopt;  // beyond 64 bits, or finer than a whole number
  Wide value = 0;
  for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  // The shift must come before the division below: "0.5Ki" is 5 shifted to 5120, then divided by
  // 10 to give 512, whereas 5 alone would not divide evenly.
  value <<= binary_exponent;  // at most 10^20 x 2^30, well inside 128 bits
  for (int e = 0; e < number.exponent; ++e) {
    value *= 10;
    // Leaving as soon as the limit is passed keeps the product inside 128 bits and the loop short,
    // even for an exponent of 9999.
    if (value > kMax) return std::nullopt;
  }
  for (int e = 0; e > number.exponent && value != 0; --e) {
    // A remainder means a fraction is left: "1.5" stops here with 15, while "1.50k" is 150 x 10^1
    // and never gets here.
    if (value % 10 != 0) return std::nullopt;
    value /= 10;
  }
  // Catches values that neither loop has tested, such as "17179869184Gi", which is 2^34 x 2^30 =
  // 2^64, one more than fits.
  if (value > kMax) return std::nullopt;
  return static_cast<uint64_t>(value);
}

std::string RangeText(uint64_t min, uint64_t max) {
  return fmt::format("from {} to {} (0x{:X})", min, max, max);
}

struct Unit {
  std::string_view name;
  double seconds;
};
// Both "m" and "min" mean minutes; unit names are case-sensitive.
constexpr Unit kDurationUnits[] = {{"ms", 1e-3}, {"s", 1}, {"m", 60}, {"min", 60}, {"h", 3600}};

bool Signed(std::string_view text) {
  return !text.empty() && (text.front() == '-' || text.front() == '+');
}

}  // namespace

std::optional<uint64_t> ParseUnsigned(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (StartsWithHexPrefix(text)) return FromChars<uint64_t>(text.substr(2), 16);
  return FromChars<uint64_t>(text, 10);
}

// Gives a whole number or nothing: "2.5k" is 2500, but "2.5" is refused rather than rounded. Hex
// takes no prefix or exponent.
std::optional<uint64_t> ParseCount(std::string_view text) {
  if (text.empty() || Signed(text)) return std::nullopt;
  if (StartsWithHexPrefix(text)) return ParseUnsigned(text);
  int binary_exponent = 0;
  auto number = ParseWithPrefix(text, kCountPrefixes, &binary_exponent);
  if (!number) return std::nullopt;
  return ToWhole(*number, binary_exponent);
}

std::optional<double> ParseReal(std::string_view text) {
  if (text.empty() || Signed(text)) return std::nullopt;
  if (StartsWithHexPrefix(text)) {
    auto whole = ParseUnsigned(text);
    if (!whole) return std::nullopt;
    // Hex is read as a 64-bit integer first, so values above 2^53 may be rounded here.
    return static_cast<double>(*whole);
  }
  int binary_exponent = 0;
  // The binary exponent can be ignored afterwards because it is 0 throughout kRealPrefixes.
  auto number = ParseWithPrefix(text, kRealPrefixes, &binary_exponent);
  if (!number) return std::nullopt;
  return ToDouble(*number);
}

std::optional<double> ParseDuration(std::string_view text) {
  if (text.empty() || Signed(text)) return std::nullopt;
  auto [mantissa, unit_name] = SplitUnit(text);
  // A bare number is in seconds and may have an exponent, so "1e3" is 1000 s; with a unit,
  // exponents are refused.
  if (unit_name.empty()) {
    auto number = ParseDecimal(text, true);
    return number ? ToDouble(*number) : std::nullopt;
  }
  for (const Unit &unit : kDurationUnits) {
    if (unit.name != unit_name) continue;
    auto number = ParseDecimal(mantissa, false);
    if (!number) return std::nullopt;
    auto value = ToDouble(*number);
    if (!value) return std::nullopt;
    const double seconds = *value * unit.seconds;
    // The value was finite, but multiplying by 60 or 3600 can still overflow.
    if (!std::isfinite(seconds)) return std::nullopt;
    return seconds;
  }
  return std::nullopt;
}

// Takes plain decimal or 0x hex only, so "2k" is refused here although CountInRange accepts it.
// Both bounds are inclusive.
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

uint64_t CountInRange(const std::string &name, const std::string &text, uint64_t min,
                      uint64_t max) {
  auto value = ParseCount(text);
  if (!value || *value < min || *value > max) {
    throw CLI::ValidationError(
        name, fmt::format("'{}' is not a whole number {} (such as 4096, 2.5k, 12M, 1e6, 1Mi "
                          "or 0x1000)",
                          text, RangeText(min, max)));
  }
  return *value;
}

double RealInRange(const std::string &name, const std::string &text, double min, double max) {
  auto value = ParseReal(text);
  // A NaN would pass both comparisons, but ParseReal returns a finite value or nothing.
  if (!value || *value < min || *value > max) {
    throw CLI::ValidationError(
        name, fmt::format("'{}' is not a number from {} to {} (such as 44100, 44.1k, 12M or 1e6)",
                          text, min, max));
  }
  return *value;
}

double DurationInRange(const std::string &name, const std::string &text, double min, double max) {
  auto value = ParseDuration(text);
  if (!value || *value < min || *value > max) {
    throw CLI::ValidationError(
        name, fmt::format("'{}' is not a duration from {} s to {} s (such as 1.5, 250ms, 90s, "
                          "2m or 1h)",
                          text, min, max));
  }
  return *value;
}

namespace {

// Shared by the four single-value Add functions, which differ in the check they pass in. The
// optional is written only when the option appears and its check passes, so an absent option
// leaves it as the caller set it.
template <typename T, typename Check>
CLI::Option *AddChecked(CLI::App &app, const std::string &name, std::optional<T> *out, T min,
                        T max, Check check, const std::string &help, const char *type_name) {
  auto *option = app.add_option_function<std::string>(
      name,
      [name, out, min, max, check](const std::string &text) {
        *out = check(name, text, min, max);
      },
      help);
  return option->type_name(type_name);
}

}  // namespace

CLI::Option *AddUnsigned(CLI::App &app, const std::string &name, std::optional<uint64_t> *out,
                         uint64_t min, uint64_t max, const std::string &help) {
  return AddChecked(app, name, out, min, max, UnsignedInRange, help, "N");
}

CLI::Option *AddCount(CLI::App &app, const std::string &name, std::optional<uint64_t> *out,
                      uint64_t min, uint64_t max, const std::string &help) {
  return AddChecked(app, name, out, min, max, CountInRange, help, "N");
}

CLI::Option *AddReal(CLI::App &app, const std::string &name, std::optional<double> *out, double min,
                     double max, const std::string &help) {
  return AddChecked(app, name, out, min, max, RealInRange, help, "X");
}

CLI::Option *AddDuration(CLI::App &app, const std::string &name, std::optional<double> *out,
                         double min, double max, const std::string &help) {
  return AddChecked(app, name, out, min, max, DurationInRange, help, "T");
}

CLI::Option *AddUnsignedList(CLI::App &app, const std::string &name, std::vector<uint64_t> *out,
                             uint64_t min, uint64_t max, const std::string &help) {
  // Takes the values as text so that UnsignedInRange can apply the same hex and range rules as for
  // a single number.
  auto *option = app.add_option_function<std::vector<std::string>>(
      name,
      [name, out, min, max](const std::vector<std::string> &texts) {
        // The list replaces earlier contents. A bad value throws partway and leaves a partial
        // list, but the error also ends parsing.
        out->clear();
        for (const auto &text : texts) out->push_back(UnsignedInRange(name, text, min, max));
      },
      help);
  return option->type_name("N");
}

}  // namespace kvqtool
