#include "text_encoding.h"

#include <fmt/format.h>

namespace kvqtool {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Code points of the bytes 0x80 to 0x9F; the rest of the upper half is
// Latin-1, whose code points equal the byte.
constexpr char32_t kUpperControls[32] = {
    0x20AC,       kReplacement, 0x201A, 0x0192, 0x201E, 0x2026,       0x2020, 0x2021,
    0x02C6,       0x2030,       0x0160, 0x2039, 0x0152, kReplacement, 0x017D, kReplacement,
    kReplacement, 0x2018,       0x2019, 0x201C, 0x201D, 0x2022,       0x2013, 0x2014,
    0x02DC,       0x2122,       0x0161, 0x203A, 0x0153, kReplacement, 0x017E, 0x0178};

char32_t CodePoint(uint8_t byte) {
  if (byte >= 0x80 && byte <= 0x9F) return kUpperControls[byte - 0x80];
  return byte;
}

void AppendUtf8(char32_t cp, std::string *out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string Cp1252ToUtf8(const char *text) {
  std::string out;
  if (text == nullptr) return out;
  for (const char *p = text; *p != '\0'; ++p) AppendUtf8(CodePoint(static_cast<uint8_t>(*p)), &out);
  return out;
}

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
