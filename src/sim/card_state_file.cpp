#include "sim/card_state_file.h"

#include <charconv>
#include <sstream>
#include <string_view>

#include "platform/small_files.h"

namespace kvq::sim {
namespace {

constexpr size_t kMaxFileBytes = 64 * 1024;  // far above any valid state
constexpr std::string_view kHeader = "kvqusb-sim-state 1";

bool ParseNumber(std::string_view text, uint64_t max, uint64_t *value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() && *value <= max;
}

bool ParseHex(std::string_view text, std::vector<uint8_t> *bytes) {
  if (text.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    uint8_t byte = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
    if (ec != std::errc() || end != text.data() + i + 2) return false;
    bytes->push_back(byte);
  }
  return true;
}

std::string Hex(const uint8_t *bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

bool ParseLine(std::string_view line, CardIdentity *out) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return false;
  std::string_view key = line.substr(0, space), rest = line.substr(space + 1);
  uint64_t number = 0;
  if (key == "serial") {
    if (!ParseNumber(rest, 0xFFFFFFFFu, &number)) return false;
    out->serial = static_cast<uint32_t>(number);
    return true;
  }
  if (key == "port") {
    if (!ParseNumber(rest, 255, &number)) return false;
    out->port_output = static_cast<uint8_t>(number);
    return true;
  }
  std::vector<uint8_t> bytes;
  if (key == "eeprom") {
    if (!ParseHex(rest, &bytes) || bytes.size() != out->eeprom.size()) return false;
    std::copy(bytes.begin(), bytes.end(), out->eeprom.begin());
    return true;
  }
  if (key == "block") {
    size_t cut = rest.find(' ');
    if (cut == std::string_view::npos || !ParseNumber(rest.substr(0, cut), 255, &number) ||
        !ParseHex(rest.substr(cut + 1), &bytes) || bytes.size() > 32) {
      return false;
    }
    out->port_blocks[static_cast<uint8_t>(number)] = bytes;
    return true;
  }
  return false;
}

}  // namespace

bool LoadCardState(const std::string &file, CardIdentity *identity) {
  std::string text;
  if (!ReadSmallFile(file, kMaxFileBytes, &text)) return false;
  std::string_view rest = text;
  CardIdentity loaded;
  bool first = true;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    if (end == std::string_view::npos) return false;  // a cut-off file
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (first ? line != kHeader : !ParseLine(line, &loaded)) return false;
    first = false;
  }
  if (first) return false;
  *identity = loaded;
  return true;
}

bool SaveCardState(const std::string &file, const CardIdentity &identity) {
  std::ostringstream text;
  text << kHeader << '\n';
  text << "serial " << identity.serial << '\n';
  text << "eeprom " << Hex(identity.eeprom.data(), identity.eeprom.size()) << '\n';
  text << "port " << unsigned{identity.port_output} << '\n';
  for (const auto &[port, bytes] : identity.port_blocks) {
    text << "block " << unsigned{port} << ' ' << Hex(bytes.data(), bytes.size()) << '\n';
  }
  return ReplaceWholeFile(file, text.str());
}

}  // namespace kvq::sim
