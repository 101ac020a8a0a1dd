// Numbers on the command line: whole numbers in decimal or 0x hex, checked
// against their range before anything reaches the card.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvqtool {

// A whole number written in decimal ("4096", leading zeros allowed) or hex
// ("0x1000"); nothing else, no sign, no spaces. nullopt when it is none or
// does not fit 64 bits.
std::optional<uint64_t> ParseUnsigned(std::string_view text);

// A real number written in decimal ("44100", "44.1e3") or a whole number in
// 0x hex; infinities and NaN are refused.
std::optional<double> ParseReal(std::string_view text);

// The same, for an option or argument called `name`: the value, or a
// CLI::ValidationError saying what is wrong (a usage error).
uint64_t UnsignedInRange(const std::string &name, const std::string &text, uint64_t min,
                         uint64_t max);
double RealInRange(const std::string &name, const std::string &text, double min, double max);

// Adds an option (name starting with '-') or a positional argument whose
// value is checked as above and stored in *out.
CLI::Option *AddUnsigned(CLI::App &app, const std::string &name, std::optional<uint64_t> *out,
                         uint64_t min, uint64_t max, const std::string &help);
CLI::Option *AddReal(CLI::App &app, const std::string &name, std::optional<double> *out, double min,
                     double max, const std::string &help);
// Several whole numbers (a positional list), each checked.
CLI::Option *AddUnsignedList(CLI::App &app, const std::string &name, std::vector<uint64_t> *out,
                             uint64_t min, uint64_t max, const std::string &help);

}  // namespace kvqtool
