/*
 * Reads and writes the text that keeps a simulated card's identity across processes. Loading goes
 * through ReadState, which opens the file, checks whose it is and parses it, and sorts the result
 * into state, nothing yet or refused. An update holds the lock file while it rereads the state,
 * applies the change to a copy and replaces the whole file. The caller's identity is assigned only
 * once everything before has succeeded.
 */
#include "sim/card_state_file.h"

#include <charconv>
#include <optional>
#include <sstream>

#include "sim/small_files.h"

namespace kvq::sim {
namespace {

constexpr size_t kMaxFileBytes = 64 * 1024;  // far above any valid state
constexpr std::string_view kHeader = "kvqusb-sim-state 1";

// Decimal only, and the whole text must be used. *value may be overwritten even when the result is
// false, as with a number above max.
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
    // Both characters must be hex digits: "a5" gives 165, while "0x" stops after one character and
    // fails.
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

// Applies one key and value to *out. An unknown key or a line without a space is refused, and a
// repeated key overwrites the earlier line's value.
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

// What is at the path: a state (*identity filled), nothing yet (left
// alone), or something the card must not touch (*why).
enum class Found { kState, kNothing, kRefused };

Found ReadState(const std::string &file, CardIdentity *identity, std::optional<uint32_t> *mode,
                std::string *why) {
  FileFacts facts;
  int fd = OpenRegularFile(file, FileAccess::kRead, &facts, why);
  if (fd < 0) return facts.missing ? Found::kNothing : Found::kRefused;
  std::string text;
  bool read = ReadAll(fd, kMaxFileBytes, &text);
  CloseFile(fd);
  if (!facts.ours) {
    *why = "belongs to another user";
    return Found::kRefused;
  }
  *mode = facts.mode;
  // Comes before parsing because ParseCardState refuses empty text. The mode is already recorded,
  // so an update passes an empty file's mode on to ReplaceWholeFile.
  if (read && text.empty()) return Found::kNothing;
  if (!read || !ParseCardState(text, identity)) {
    *why = "is not a state file of the simulated card";
    return Found::kRefused;
  }
  return Found::kState;
}

// Holds the state's lock for as long as it lives.
class StateLock {
 public:
  StateLock(const std::string &file, std::string *why)
      : fd_(LockFile(file + ".lock", kStateLockWaitMillis, why)) {
    // The member initialiser ran LockFile first, so its reason is in *why by now and gets the lock
    // file's name in front.
    if (fd_ < 0) *why = "lock file " + file + ".lock " + *why;
  }
  ~StateLock() { UnlockFile(fd_); }
  StateLock(const StateLock &) = delete;
  StateLock &operator=(const StateLock &) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

bool ParseCardState(std::string_view text, CardIdentity *identity) {
  // Starts from the defaults, not from *identity: a file without a serial line loads serial 1.
  CardIdentity loaded;
  bool first = true;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);  // written on Windows
    // The header must be the very first line; a blank line later has no space in it, so ParseLine
    // refuses it.
    if (first ? line != kHeader : !ParseLine(line, &loaded)) return false;
    first = false;
  }
  if (first) return false;
  *identity = loaded;
  return true;
}

std::string FormatCardState(const CardIdentity &identity) {
  std::ostringstream text;
  text << kHeader << '\n';
  text << "serial " << identity.serial << '\n';
  text << "eeprom " << Hex(identity.eeprom.data(), identity.eeprom.size()) << '\n';
  text << "port " << unsigned{identity.port_output} << '\n';
  // The map yields ports in ascending order, one line each. An empty block ends in a space, and
  // ParseLine reads that back as no bytes.
  for (const auto &[port, bytes] : identity.port_blocks) {
    text << "block " << unsigned{port} << ' ' << Hex(bytes.data(), bytes.size()) << '\n';
  }
  return text.str();
}

bool LoadCardState(const std::string &file, CardIdentity *identity, std::string *why) {
  std::optional<uint32_t> mode;
  return ReadState(file, identity, &mode, why) != Found::kRefused;
}

bool UpdateCardState(const std::string &file, const std::function<void(CardIdentity *)> &change,
                     CardIdentity *identity, std::string *why) {
  // Held until the function returns, so no other updater using this lock gets between the read and
  // the write.
  StateLock lock(file, why);
  if (!lock.held()) return false;
  CardIdentity state = *identity;
  std::optional<uint32_t> mode;
  if (ReadState(file, &state, &mode, why) == Found::kRefused) return false;
  change(&state);
  if (!ReplaceWholeFile(file, FormatCardState(state), mode)) {
    *why = "cannot be written";
    return false;
  }
  *identity = state;
  return true;
}

}  // namespace kvq::sim
