// The simulated card's firmware: every opcode's reply, the parameter checks
// of both generations and forced status bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "protocol/driver_interface.h"
#include "protocol/firmware_protocol.h"
#include "sim/card_device.h"
#include "support/sim_fixture.h"

namespace kvq::testing {
namespace {

using Bytes = std::vector<uint8_t>;

class SimFirmwareTest : public SimCardTest {
 protected:
  sim::SimulatedCard &Card(int generation = 2) {
    sim::CardSettings settings;
    settings.generation = generation;
    settings.serial = 0xA1B2C3D4;
    settings.firmware_major = 3;
    settings.firmware_minor = 14;
    settings.state_file = state_file_;
    sim::SimulatedCard &card = AddCard(settings);
    EXPECT_TRUE(OpenPipes(card));
    return card;
  }

  Bytes Packet(uint8_t opcode, Bytes payload = {}) {
    Bytes packet{PacketMarker, opcode};
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
  }

  std::string state_file_;
};

TEST_F(SimFirmwareTest, EveryOpcodeAnswersItsLayout) {
  sim::SimulatedCard &card = Card();
  uint8_t reg_byte = 0, reg_last = 0;
  uint16_t reg_word = 0;
  sim::SimulatedCard::RegisterReply(0x1234, &reg_byte, &reg_word, &reg_last);
  Bytes eeprom(32);
  for (size_t i = 0; i < 32; ++i) eeprom[i] = static_cast<uint8_t>(0x80 + i);
  Bytes block(32, 0x3C);

  struct Case {
    const char *name;
    Bytes packet;
    Bytes reply;
  } cases[] = {
      {"card info", Packet(CMD_CARD_INFO), {0, 3, 14, 0xD4, 0xC3, 0xB2, 0xA1}},
      {"set serial", Packet(CMD_SET_SERIAL, {0x78, 0x56, 0x34, 0x12}), {0}},
      {"card info again", Packet(CMD_CARD_INFO), {0, 3, 14, 0x78, 0x56, 0x34, 0x12}},
      {"write port", Packet(CMD_WRITE_PORT, {0x5E}), {0}},
      {"read port: what was written", Packet(CMD_READ_PORT), {0, 0x5E}},
      {"set parameters", Packet(CMD_SET_PARAMETERS, {12, 0, 0, 0, 0x00, 0x04}), {0}},
      {"write eeprom", [&] {
         Bytes p = Packet(CMD_WRITE_EEPROM);
         p.insert(p.end(), eeprom.begin(), eeprom.end());
         return p;
       }(),
       {0}},
      {"read eeprom", Packet(CMD_READ_EEPROM), [&] {
         Bytes r{0};
         r.insert(r.end(), eeprom.begin(), eeprom.end());
         return r;
       }()},
      {"read registers", Packet(CMD_READ_REGISTERS, {0x34, 0x12}),
       {0, reg_byte, static_cast<uint8_t>(reg_word & 0xFF), static_cast<uint8_t>(reg_word >> 8),
        reg_last}},
      {"prepare", Packet(CMD_PREPARE_START), {0}},
      {"stop", Packet(CMD_STOP), {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"finish", Packet(CMD_FINISH), {0}},
      {"port block of 32", [&] {
         Bytes p = Packet(CMD_WRITE_PORT_BLOCK, {7, 32});
         p.insert(p.end(), block.begin(), block.end());
         return p;
       }(),
       {0}},
      {"port block of 0", Packet(CMD_WRITE_PORT_BLOCK, {9, 0}), {0}},
  };
  for (const Case &c : cases) EXPECT_EQ(Exchange(c.packet), c.reply) << c.name;

  EXPECT_EQ(card.serial(), 0x12345678u);
  EXPECT_EQ(card.data_port(), 0x5E);
  EXPECT_EQ(card.eeprom(), eeprom);
  EXPECT_EQ(card.port_block(7), block);
  EXPECT_TRUE(card.port_block(9).empty());
  EXPECT_EQ(card.sample_rate(), 12e6);

  card.set_port_input(0xA5);
  EXPECT_EQ(Exchange(Packet(CMD_READ_PORT)), (Bytes{0, 0xA5}));
}

TEST_F(SimFirmwareTest, StartStreamsAndItsUnreadAnswerNeverAnswersTheNextCommand) {
  sim::SimulatedCard &card = Card();
  ASSERT_EQ(Write(Packet(CMD_START_STREAM)), 0u);
  EXPECT_TRUE(card.streaming());
  // The card answers the start like any command; nobody reads that answer,
  // and the driver drops it before the next command goes out.
  card.ForceStatus(CMD_CARD_INFO, 0x33);
  EXPECT_EQ(Exchange(Packet(CMD_CARD_INFO)), Bytes{0x33}) << "the next reply is its own";
  EXPECT_EQ(Exchange(Packet(CMD_PREPARE_START)), Bytes{0});
  EXPECT_FALSE(card.streaming());
}

TEST_F(SimFirmwareTest, RegisterFileIsAFunctionOfTheAddress) {
  Card();
  for (uint16_t address : std::vector<uint16_t>{0x0000, 0x0001, 0x00FF, 0x0100, 0xFFFF}) {
    uint8_t reply_byte = 0, last = 0;
    uint16_t word = 0;
    sim::SimulatedCard::RegisterReply(address, &reply_byte, &word, &last);
    Bytes expected{0, reply_byte, static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), last};
    Bytes packet = Packet(CMD_READ_REGISTERS, {static_cast<uint8_t>(address),
                                               static_cast<uint8_t>(address >> 8)});
    EXPECT_EQ(Exchange(packet), expected) << address;
    EXPECT_EQ(Exchange(packet), expected) << "again " << address;
  }
  uint8_t a = 0, b = 0, c = 0, d = 0;
  uint16_t w1 = 0, w2 = 0;
  sim::SimulatedCard::RegisterReply(1, &a, &w1, &b);
  sim::SimulatedCard::RegisterReply(2, &c, &w2, &d);
  EXPECT_NE(w1, w2);
}

TEST_F(SimFirmwareTest, BadPacketsAnswerTenOrEight) {
  Card();
  struct Case {
    const char *name;
    Bytes packet;
    uint8_t status;
  } cases[] = {
      {"no marker", {0x5B, CMD_CARD_INFO}, 10},
      {"marker only", {PacketMarker}, 10},
      {"opcode 0", Packet(0), 10},
      {"opcode 14", Packet(14), 10},
      {"opcode 255", Packet(255), 10},
      {"card info too long", Packet(CMD_CARD_INFO, {0}), 8},
      {"set serial too short", Packet(CMD_SET_SERIAL, {1, 2, 3}), 8},
      {"write port without its byte", Packet(CMD_WRITE_PORT), 8},
      {"eeprom of 31 bytes", Packet(CMD_WRITE_EEPROM, Bytes(31)), 8},
      {"registers without the high byte", Packet(CMD_READ_REGISTERS, {1}), 8},
      {"second-generation parameters of 7 bytes", Packet(CMD_SET_PARAMETERS, {6, 0, 0, 0, 0}), 8},
      {"port block longer than N", Packet(CMD_WRITE_PORT_BLOCK, {1, 2, 0xAA, 0xBB, 0xCC}), 8},
      {"port block of 33", [] {
         Bytes p{PacketMarker, CMD_WRITE_PORT_BLOCK, 1, 33};
         p.resize(37);
         return p;
       }(),
       8},
  };
  for (const Case &c : cases) EXPECT_EQ(Exchange(c.packet), Bytes{c.status}) << c.name;
}

TEST_F(SimFirmwareTest, SecondGenerationParameters) {
  sim::SimulatedCard &card = Card(2);
  struct Case {
    uint8_t code, flags;
    uint16_t packet_bytes;
    uint8_t status;
    double rate;
    uint32_t frame;
  } cases[] = {
      {6, 0x00, 1024, 0, 6e6, 1},     {6, 0x08, 1024, 0, 12e6, 2},   {12, 0x04, 1024, 0, 6e6, 1},
      {24, 0x04, 1022, 0, 12e6, 1},   {24, 0x0C, 1024, 8, 0, 0},     {24, 0x00, 1024, 8, 0, 0},
      {12, 0x00, 0, 8, 0, 0},         {12, 0x00, 1023, 8, 0, 0},     {12, 0x00, 1026, 8, 0, 0},
      {7, 0x00, 1024, 8, 0, 0},       {0, 0x00, 1024, 8, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << int{c.code} << " " << int{c.flags} << " " << c.packet_bytes);
    Bytes packet = Packet(CMD_SET_PARAMETERS, {c.code, c.flags, 0x11, 0x22,
                                               static_cast<uint8_t>(c.packet_bytes),
                                               static_cast<uint8_t>(c.packet_bytes >> 8)});
    double rate_before = card.sample_rate();
    EXPECT_EQ(Exchange(packet), Bytes{c.status});
    EXPECT_EQ(card.sample_rate(), c.status == 0 ? c.rate : rate_before);
    if (c.status == 0) {
      EXPECT_EQ(card.frame(), c.frame);
    }
  }
}

TEST_F(SimFirmwareTest, FirstGenerationParameters) {
  sim::SimulatedCard &card = Card(1);
  struct Case {
    uint16_t divider;
    uint8_t frame;
    uint16_t packet_bytes;
    uint8_t status;
  } cases[] = {
      {8000, 1, 128, 0}, {20, 4, 1024, 0}, {3334, 2, 128, 0}, {8001, 1, 128, 8}, {19, 1, 128, 8},
      {227, 3, 128, 8},  {227, 0, 128, 8}, {227, 1, 0, 8},     {227, 1, 127, 8},  {227, 1, 1026, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.divider << " " << int{c.frame} << " " << c.packet_bytes);
    auto word = static_cast<uint16_t>(65536 - c.divider);
    Bytes packet = Packet(CMD_SET_PARAMETERS,
                          {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), c.frame,
                           static_cast<uint8_t>(c.packet_bytes),
                           static_cast<uint8_t>(c.packet_bytes >> 8)});
    EXPECT_EQ(Exchange(packet), Bytes{c.status});
    if (c.status == 0) {
      EXPECT_DOUBLE_EQ(card.sample_rate(), 1e7 / c.divider);
      EXPECT_EQ(card.frame(), c.frame);
    }
  }
  // The second generation's 8-byte packet is the wrong length here.
  EXPECT_EQ(Exchange(Packet(CMD_SET_PARAMETERS, {0xC0, 0xE0, 1, 0, 1, 0})), Bytes{8});
}

TEST_F(SimFirmwareTest, ForcedStatusReplacesTheAnswerAndRefusesTheCommand) {
  sim::SimulatedCard &card = Card();
  card.ForceStatus(CMD_SET_SERIAL, 42, 2);
  EXPECT_EQ(Exchange(Packet(CMD_SET_SERIAL, {1, 0, 0, 0})), Bytes{42});
  EXPECT_EQ(Exchange(Packet(CMD_CARD_INFO)).size(), 7u) << "other opcodes answer as usual";
  EXPECT_EQ(Exchange(Packet(CMD_SET_SERIAL, {2, 0, 0, 0})), Bytes{42});
  EXPECT_EQ(card.serial(), 0xA1B2C3D4u);
  EXPECT_EQ(Exchange(Packet(CMD_SET_SERIAL, {3, 0, 0, 0})), Bytes{0});
  EXPECT_EQ(card.serial(), 3u);

  // A forced status on the start keeps the card from streaming.
  card.ForceStatus(CMD_START_STREAM, 1);
  ASSERT_EQ(Write(Packet(CMD_START_STREAM)), 0u);
  EXPECT_FALSE(card.streaming());
}

}  // namespace
}  // namespace kvq::testing
