/*
 * Writes, reads and orders the device paths of cards. The parser eats the text from the front
 * through small helpers that advance it only on success, so each step starts where the last one
 * ended. It accepts a single spelling of each location, so paths can be compared as text.
 */
#include "usb/usb_path.h"

#include <algorithm>
#include <cstdio>

namespace kvq::usb {
namespace {

constexpr const char *kPipeNames[] = {"PIPE00", "PIPE01", "PIPE02"};
constexpr size_t kPipeNameLength = 6;

// A decimal number of 1 to 3 digits, at most `limit`, from the front of *text.
bool TakeNumber(std::string_view *text, unsigned limit, unsigned *value) {
  size_t n = 0;
  unsigned v = 0;
  while (n < text->size() && n < 3 && (*text)[n] >= '0' && (*text)[n] <= '9') {
    v = v * 10 + static_cast<unsigned>((*text)[n] - '0');
    ++n;
  }
  // Refuses leading zeros, so "007" is no second spelling of 7. A lone "0" passes here and is
  // refused by the parser's own zero test. At most three digits are read, so of "1000" the last 0
  // stays behind and fails the next step.
  if (n == 0 || v > limit || (n > 1 && (*text)[0] == '0')) return false;
  text->remove_prefix(n);
  *value = v;
  return true;
}

// Four lowercase hex digits from the front of *text.
bool TakeHex4(std::string_view *text, uint16_t *value) {
  if (text->size() < 4) return false;
  unsigned v = 0;
  for (size_t i = 0; i < 4; ++i) {
    char c = (*text)[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return false;
    }
    v = v * 16 + digit;
  }
  text->remove_prefix(4);
  *value = static_cast<uint16_t>(v);
  return true;
}

bool TakeText(std::string_view *text, std::string_view expected) {
  if (!text->starts_with(expected)) return false;
  text->remove_prefix(expected.size());
  return true;
}

}  // namespace

std::string FormatUsbPath(const UsbLocation &location) {
  std::string path(kUsbPathPrefix);
  path += std::to_string(location.bus);
  for (size_t i = 0; i < location.ports.size(); ++i) {
    // Only the first port follows a dash: bus 1 with ports 2 and 4 gives "1-2.4".
    path += i == 0 ? '-' : '.';
    path += std::to_string(location.ports[i]);
  }
  // The IDs always take 18 characters, as in ":vid_fff0&pid_00f3", plus the terminator.
  char ids[24];
  std::snprintf(ids, sizeof ids, ":vid_%04x&pid_%04x", location.vendor, location.product);
  return path + ids;
}

std::optional<UsbLocation> ParseUsbPath(std::string_view path, int *pipe) {
  *pipe = -1;
  UsbLocation location;
  if (!TakeText(&path, kUsbPathPrefix)) return std::nullopt;
  unsigned value = 0;
  if (!TakeNumber(&path, 255, &value) || value == 0) return std::nullopt;
  location.bus = static_cast<uint8_t>(value);
  // USB allows at most seven tiers: a chain of seven ports at the most.
  char separator = '-';
  while (!path.empty() && path[0] == separator) {
    path.remove_prefix(1);
    // The size is tested before the port is added, so seven ports pass and an eighth is refused.
    if (!TakeNumber(&path, 255, &value) || value == 0 || location.ports.size() == 7) {
      return std::nullopt;
    }
    location.ports.push_back(static_cast<uint8_t>(value));
    separator = '.';
  }
  if (location.ports.empty()) return std::nullopt;
  if (!TakeText(&path, ":vid_") || !TakeHex4(&path, &location.vendor) ||
      !TakeText(&path, "&pid_") || !TakeHex4(&path, &location.product)) {
    return std::nullopt;
  }
  if (path.empty()) return location;
  // What is left must be a backslash and a six-character pipe name, seven characters in all.
  if (path.size() != 1 + kPipeNameLength || path[0] != '\\') return std::nullopt;
  path.remove_prefix(1);
  for (int i = 0; i < 3; ++i) {
    if (path == kPipeNames[i]) {
      *pipe = i;
      return location;
    }
  }
  return std::nullopt;
}

bool ComesBefore(const UsbLocation &a, const UsbLocation &b) {
  if (a.bus != b.bus) return a.bus < b.bus;
  // A hub's port comes before the ports behind it: 1, then 1.2, then 2.
  return std::lexicographical_compare(a.ports.begin(), a.ports.end(), b.ports.begin(),
                                      b.ports.end());
}

}  // namespace kvq::usb
