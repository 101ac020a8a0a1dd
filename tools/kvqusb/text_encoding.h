// Bytes as a terminal shows them: hex dumps and their text column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvqtool {

// Bytes shown as text the way hex dumps do: printable ASCII as it is, every
// other byte as '.'.
std::string PrintableText(const uint8_t *bytes, size_t count);

// "00 1a ff ..." with one space between bytes.
std::string HexBytes(const uint8_t *bytes, size_t count, const char *separator = " ");

}  // namespace kvqtool
