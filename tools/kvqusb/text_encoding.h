// The library hands out its texts in Windows-1252 (the driver text carries
// the registered sign as the byte 0xAE); a terminal wants UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvqtool {

// Windows-1252 text to UTF-8. The five bytes the code page leaves undefined
// become U+FFFD. A null pointer gives an empty text.
std::string Cp1252ToUtf8(const char *text);

// Bytes shown as text the way hex dumps do: printable ASCII as it is, every
// other byte as '.'.
std::string PrintableText(const uint8_t *bytes, size_t count);

// "00 1a ff ..." with one space between bytes.
std::string HexBytes(const uint8_t *bytes, size_t count, const char *separator = " ");

}  // namespace kvqtool
