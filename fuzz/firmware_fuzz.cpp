// The simulated card's firmware on arbitrary command packets, with time
// passing between them. It must answer every packet with a reply of 1 to 64
// bytes whose status follows the protocol (0 only for a marked packet of a
// known opcode at exactly its length, 8 for a wrong length, 10 for what is no
// command), change nothing when it refuses, and do what an accepted command
// says: the identity it keeps is the one it was told and the one it reports.
#include <cstring>
#include <vector>

#include "fuzz_target.h"
#include "platform/clock.h"
#include "protocol/firmware_protocol.h"
#include "protocol/little_endian.h"
#include "sim/card_settings.h"
#include "sim/firmware.h"

namespace {

using kvq::sim::CardIdentity;

uint32_t ReplySize(uint8_t opcode) {
  switch (opcode) {
    case kvq::CMD_CARD_INFO: return 7;
    case kvq::CMD_READ_PORT: return 2;
    case kvq::CMD_READ_EEPROM: return 33;
    case kvq::CMD_READ_REGISTERS: return 5;
    case kvq::CMD_STOP: return 9;
    default: return 1;
  }
}

void CheckAccepted(int generation, const uint8_t *p, const kvq::sim::Firmware &fw,
                   const kvq::sim::Reply &reply) {
  const CardIdentity &id = fw.identity();
  switch (p[1]) {
    case kvq::CMD_SET_SERIAL: FUZZ_CHECK(id.serial == kvq::LoadLe32(p + 2)); break;
    case kvq::CMD_WRITE_PORT: FUZZ_CHECK(id.port_output == p[2]); break;
    case kvq::CMD_WRITE_EEPROM:
      FUZZ_CHECK(std::memcmp(id.eeprom.data(), p + 2, id.eeprom.size()) == 0);
      break;
    case kvq::CMD_WRITE_PORT_BLOCK: {
      auto it = id.port_blocks.find(p[2]);
      FUZZ_CHECK(it != id.port_blocks.end());
      FUZZ_CHECK(it->second == std::vector<uint8_t>(p + 4, p + 4 + p[3]));
      break;
    }
    case kvq::CMD_CARD_INFO: FUZZ_CHECK(kvq::LoadLe32(reply.bytes.data() + 3) == id.serial); break;
    case kvq::CMD_READ_EEPROM:
      FUZZ_CHECK(std::memcmp(reply.bytes.data() + 1, id.eeprom.data(), id.eeprom.size()) == 0);
      break;
    case kvq::CMD_READ_PORT: FUZZ_CHECK(reply.bytes[1] == id.port_output); break;
    case kvq::CMD_SET_PARAMETERS: {
      const kvq::sim::StreamConfig &config = fw.config();
      FUZZ_CHECK(config.packet_bytes != 0 && config.packet_bytes % 2 == 0 &&
                 config.packet_bytes <= 1024);
      if (generation == 1) {
        uint32_t divider = 65536u - kvq::LoadLe16(p + 2);
        FUZZ_CHECK(divider >= 20 && divider <= 8000);
        FUZZ_CHECK(config.frame == 1 || config.frame == 2 || config.frame == 4);
        FUZZ_CHECK(config.rate.hz() == 10000000.0 / divider);
      } else {
        FUZZ_CHECK(p[2] == 6 || p[2] == 12 || p[2] == 24);
        FUZZ_CHECK(config.rate.hz() <= 12582912.0);
        FUZZ_CHECK(config.frame == 1 || config.frame == 2);
      }
      break;
    }
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  kvq::sim::CardSettings settings;
  settings.generation = (data[0] & 1) ? 2 : 1;
  settings.pace = (data[0] & 2) ? kvq::sim::Pace::kFree : kvq::sim::Pace::kRealtime;
  kvq::VirtualClock clock(1'000'000);
  kvq::sim::Firmware fw(settings, clock);
  size_t at = 1;
  while (at < size) {
    // A length (0 to 64), that many bytes of packet, then milliseconds to pass.
    uint32_t n = data[at++] % 65u;
    std::vector<uint8_t> packet(data + at, data + at + std::min<size_t>(n, size - at));
    at += packet.size();
    if (at < size) clock.Advance(uint64_t{data[at++]} * 1000);
    const uint32_t length = static_cast<uint32_t>(packet.size());
    const uint8_t *p = packet.data();

    CardIdentity before = fw.identity();
    kvq::sim::Reply reply;
    bool answered = fw.Handle(p, length, nullptr, &reply);
    bool command = length >= 2 && p[0] == kvq::PacketMarker;
    FUZZ_CHECK(answered == !(command && p[1] == kvq::CMD_START_STREAM));
    FUZZ_CHECK(reply.size >= 1 && reply.size <= 64);
    uint8_t status = reply.bytes[0];
    uint32_t expected = command ? kvq::RequestLength(settings.generation, p[1], p, length) : 0;
    if (!command || expected == 0) {
      FUZZ_CHECK(status == kvq::sim::kStatusBadCommand);
    } else if (expected != length) {
      FUZZ_CHECK(status == kvq::sim::kStatusBadParameter);
    } else {
      FUZZ_CHECK(status == 0 || (p[1] == kvq::CMD_SET_PARAMETERS &&
                                 status == kvq::sim::kStatusBadParameter));
    }
    if (status != 0) {
      FUZZ_CHECK(reply.size == 1);
      FUZZ_CHECK(fw.identity() == before);
      continue;
    }
    if (answered) FUZZ_CHECK(reply.size == ReplySize(p[1]));
    CheckAccepted(settings.generation, p, fw, reply);
  }
  return 0;
}
