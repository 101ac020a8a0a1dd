/*
 * Renders bytes for a dump: two lower-case hex digits each, separated only between bytes, and one
 * character per byte, so text position i matches byte i.
 */
#include "text_encoding.h"

#include <fmt/format.h>

namespace kvqtool {

std::string PrintableText(const uint8_t *bytes, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out.push_back(bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.');
  }
  return out;
}

std::string HexBytes(const uint8_t *bytes, size_t count, const char *separator) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += separator;
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

}  // namespace kvqtool
