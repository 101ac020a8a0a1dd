/*
 * Turns one line of text into a Fault. The line is split into words, the first of which picks the
 * kind of fault; an index then moves past each word that is understood, and the line is accepted
 * only if that index ends exactly at the word count. Nothing is kept between calls, and the Fault
 * holds numbers rather than views, so it may outlive the line.
 */
#include "faults.h"

#include <charconv>
#include <vector>

#include "protocol/firmware_protocol.h"

namespace kvqgadget {
namespace {

struct Named {
  const char *name;
  uint8_t opcode;
};
constexpr Named kOpcodes[] = {
    {"CMD_CARD_INFO", kvq::CMD_CARD_INFO},         {"CMD_SET_SERIAL", kvq::CMD_SET_SERIAL},
    {"CMD_WRITE_PORT", kvq::CMD_WRITE_PORT},       {"CMD_READ_PORT", kvq::CMD_READ_PORT},
    {"CMD_SET_PARAMETERS", kvq::CMD_SET_PARAMETERS}, {"CMD_WRITE_EEPROM", kvq::CMD_WRITE_EEPROM},
    {"CMD_READ_EEPROM", kvq::CMD_READ_EEPROM},     {"CMD_READ_REGISTERS", kvq::CMD_READ_REGISTERS},
    {"CMD_PREPARE_START", kvq::CMD_PREPARE_START}, {"CMD_START_STREAM", kvq::CMD_START_STREAM},
    {"CMD_STOP", kvq::CMD_STOP},                   {"CMD_FINISH", kvq::CMD_FINISH},
    {"CMD_WRITE_PORT_BLOCK", kvq::CMD_WRITE_PORT_BLOCK},
};

// The words are views into `line`, valid only as long as its text. Runs of blanks yield no empty
// words, and a blank line yields none at all.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Decimal digits only: a sign, a 0x prefix, trailing characters or an overflow of 64 bits is
// refused. Comparing with `max` before the cast keeps a value such as 256 from wrapping to 0 in a
// uint8_t. `*out` is written only on success.
template <typename T>
bool Number(std::string_view text, T max, T *out) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > static_cast<uint64_t>(max)) return false;
  *out = static_cast<T>(value);
  return true;
}

bool Opcode(std::string_view text, uint8_t *out) {
  for (const Named &n : kOpcodes) {
    if (text == n.name) {
      *out = n.opcode;
      return true;
    }
  }
  return Number<uint8_t>(text, 255, out);
}

}  // namespace

std::optional<Fault> ParseFault(std::string_view line, std::string *error) {
  std::vector<std::string_view> w = Words(line);
  auto fail = [&](const std::string &why) -> std::optional<Fault> {
    *error = why;
    return std::nullopt;
  };
  if (w.empty()) return fail("an empty fault");
  Fault f;
  // Index of the first word not yet consumed. For "halt 2 after 500" it goes from 1 to 2 to 4, the
  // word count.
  size_t next = 1;
  if (w[0] == "unplug" || w[0] == "replug") {
    f.kind = w[0] == "unplug" ? Fault::Kind::kUnplug : Fault::Kind::kReplug;
  } else if (w[0] == "halt") {
    f.kind = Fault::Kind::kHalt;
    if (w.size() < 2 || !Number<int>(w[1], 2, &f.pipe)) return fail("halt takes a pipe: 0, 1 or 2");
    next = 2;
    if (w.size() >= 4 && w[2] == "after") {
      uint64_t packets = 0;
      if (f.pipe != 2 || !Number<uint64_t>(w[3], UINT64_MAX, &packets)) {
        return fail("halt 2 after PACKETS: a number of card packets");
      }
      f.packets = packets;
      next = 4;
    }
  } else if (w[0] == "reply" && w.size() >= 2) {
    next = 2;
    if (w[1] == "late") {
      f.kind = Fault::Kind::kReplyLate;
      if (w.size() < 3 || !Number<uint32_t>(w[2], 600'000, &f.millis)) {
        return fail("reply late MS: a delay in milliseconds");
      }
      next = 3;
    } else if (w[1] == "missing") {
      f.kind = Fault::Kind::kReplyMissing;
    } else if (w[1] == "short") {
      f.kind = Fault::Kind::kReplyShort;
    } else if (w[1] == "babble") {
      f.kind = Fault::Kind::kReplyBabble;
    } else {
      return fail("reply late MS, reply missing, reply short or reply babble");
    }
  } else {
    return fail("unknown fault '" + std::string(w[0]) + "'");
  }
  // "at" must be the second-last word. After unplug, replug or a packet count it is not consumed,
  // so the check below reports it as unexpected.
  if (next + 2 == w.size() && w[next] == "at" && f.kind != Fault::Kind::kUnplug &&
      f.kind != Fault::Kind::kReplug && !f.packets) {
    uint8_t opcode = 0;
    if (!Opcode(w[next + 1], &opcode)) return fail("at OPCODE: a number or a CMD_ name");
    f.opcode = opcode;
    next += 2;
  }
  if (next != w.size()) return fail("unexpected '" + std::string(w[next]) + "'");
  return f;
}

}  // namespace kvqgadget
