// The faults kvqusb-gadget plays, as the lines its control socket (and its
// --fault option) take:
//
//   halt PIPE                 the endpoint of PIPE (0 command, 1 reply, 2 stream)
//                             halts now
//   halt PIPE at OPCODE       ... when the command OPCODE arrives: 0 halts once
//                             that command is answered (the next one stalls),
//                             1 halts instead of sending its reply, 2 halts
//                             before the stream it starts sends anything
//   halt 2 after PACKETS      ... once the stream has sent PACKETS card packets
//   reply late MS [at OPCODE]     the next reply (to OPCODE) comes MS ms late
//   reply missing [at OPCODE]     ... never comes
//   reply short [at OPCODE]       ... loses its last byte
//   reply babble [at OPCODE]      ... is longer than the host asked for
//   unplug / replug           the gadget leaves the bus (its controller is
//                             unbound) and comes back
//
// OPCODE is a number or a command's name (CMD_START_STREAM). Each fault is
// played once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvqgadget {

struct Fault {
  enum class Kind { kHalt, kReplyLate, kReplyMissing, kReplyShort, kReplyBabble, kUnplug, kReplug };
  Kind kind = Kind::kHalt;
  int pipe = 0;                     // kHalt
  std::optional<uint8_t> opcode;    // "at OPCODE"
  std::optional<uint64_t> packets;  // "after PACKETS" (halt 2)
  uint32_t millis = 0;              // kReplyLate
};

// One line; nullopt with *error saying what is wrong.
std::optional<Fault> ParseFault(std::string_view line, std::string *error);

}  // namespace kvqgadget
