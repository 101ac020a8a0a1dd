// Numbers on the command line, checked against their range before anything
// reaches the card.
//
// - Plain whole numbers (a port byte, an address, a serial number): decimal
//   ("4096", leading zeros allowed) or hex ("0x1000").
// - Counts (samples, buffers, packet and buffer lengths) as people write
//   them: "24000000", "24M", "2.5k", "1e6", "1Mi" (2^20), or hex. The value
//   must be whole.
// - Quantities such as a rate: a real number with an optional SI prefix
//   ("12M", "44.1k", "1e6", "24000000") or a whole number in hex.
// - Durations: seconds ("1.5"), or with a unit: "250ms", "90s", "2m", "1h".
// Never a sign, spaces, an infinity or a NaN.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvqtool {

// A plain whole number; nullopt when it is none or does not fit 64 bits.
std::optional<uint64_t> ParseUnsigned(std::string_view text);
// A count; nullopt when it is not whole or does not fit 64 bits.
std::optional<uint64_t> ParseCount(std::string_view text);
// A quantity; nullopt when it is none or not finite.
std::optional<double> ParseReal(std::string_view text);
// A duration in seconds; nullopt when it is none or not finite.
std::optional<double> ParseDuration(std::string_view text);

// The same, for an option or argument called `name`: the value, or a
// CLI::ValidationError saying what is wrong (a usage error).
uint64_t UnsignedInRange(const std::string &name, const std::string &text, uint64_t min,
                         uint64_t max);
uint64_t CountInRange(const std::string &name, const std::string &text, uint64_t min,
                      uint64_t max);
double RealInRange(const std::string &name, const std::string &text, double min, double max);
double DurationInRange(const std::string &name, const std::string &text, double min, double max);

// Adds an option (name starting with '-') or a positional argument whose
// value is checked as above and stored in *out.
CLI::Option *AddUnsigned(CLI::App &app, const std::string &name, std::optional<uint64_t> *out,
                         uint64_t min, uint64_t max, const std::string &help);
CLI::Option *AddCount(CLI::App &app, const std::string &name, std::optional<uint64_t> *out,
                      uint64_t min, uint64_t max, const std::string &help);
CLI::Option *AddReal(CLI::App &app, const std::string &name, std::optional<double> *out, double min,
                     double max, const std::string &help);
CLI::Option *AddDuration(CLI::App &app, const std::string &name, std::optional<double> *out,
                         double min, double max, const std::string &help);
// Several plain whole numbers (a positional list), each checked.
CLI::Option *AddUnsignedList(CLI::App &app, const std::string &name, std::vector<uint64_t> *out,
                             uint64_t min, uint64_t max, const std::string &help);

}  // namespace kvqtool
