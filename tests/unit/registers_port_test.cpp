// Registers and the data port on the simulated card.
#include "maintenance/registers_port.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "device/discovery.h"
#include "protocol/driver_interface.h"
#include "protocol/firmware_protocol.h"
#include "support/sim_fixture.h"

namespace kvq {
namespace {

using ::kvq::testing::SimTest;

// A record field by value: gtest would bind a reference to a packed field.
template <typename T>
T Value(T field) {
  return field;
}

// A record with a recognisable pattern in every byte, so a field the library did not write still
// reads as 0xCC. Two calls give identical bytes, which lets a fresh one serve as the expected
// value.
CardRecord FilledRecord() {
  CardRecord record;
  std::memset(&record, 0xCC, sizeof record);
  return record;
}

// Compares raw bytes, so fields a test does not name are covered too, and a floating-point field
// holding the fill pattern needs no numeric comparison.
bool SameRecord(const CardRecord &a, const CardRecord &b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

class RegistersPortTest : public SimTest {};

TEST_F(RegistersPortTest, ReadRegistersSendsTheLowSixteenBitsAndTakesTheReply) {
  sim::SimulatedCard &card = AddCard(2);
  // The last two addresses do not fit in sixteen bits: 0x12345 goes out as 0x2345, bytes 0x45 then
  // 0x23, and 0xABCD0102 as bytes 0x02 then 0x01. The call must drop the upper half without an
  // error.
  for (uint32_t address : {0x0000u, 0x00FFu, 0x1234u, 0xFFFFu, 0x12345u, 0xABCD0102u}) {
    SCOPED_TRACE(address);
    card.ClearLog();
    CardRecord record = FilledRecord();
    record.RegAddress = address;

    ASSERT_EQ(ReadRegisters(*lib_, &record), ResOk);

    const uint16_t sent = static_cast<uint16_t>(address);
    const std::vector<std::vector<uint8_t>> packets = {
        {PacketMarker, CMD_READ_REGISTERS, static_cast<uint8_t>(sent), static_cast<uint8_t>(sent >> 8)}};
    EXPECT_EQ(card.commands(), packets);
    uint8_t reply_byte = 0;
    uint16_t word = 0;
    uint8_t byte = 0;
    // The simulated card derives its answer from the address it received, so asking it again with
    // the truncated address gives the expected values.
    sim::SimulatedCard::RegisterReply(sent, &reply_byte, &word, &byte);
    EXPECT_EQ(Value(record.RegAddress), reply_byte);  // the reply byte, not the address
    EXPECT_EQ(Value(record.RegWord), word);
    EXPECT_EQ(Value(record.RegByte), byte);
    // Putting the fill pattern back into the three result fields of a copy must restore a fresh
    // record; any other field the call touched would show up as a difference.
    CardRecord others = record;
    others.RegAddress = others.RegWord = others.RegByte = 0xCCCCCCCC;
    EXPECT_TRUE(SameRecord(others, FilledRecord()));
    // Nothing had opened the pipes before the call, so it has to close the ones it opened itself.
    EXPECT_FALSE(state().PipesOpen);
  }
  ExpectInvariants();
}

TEST_F(RegistersPortTest, ReadRegistersDuringAnAcquisitionIsRefused) {
  sim::SimulatedCard &card = AddCard(1);
  // The flag is set by hand on open pipes, with no stream started. The refusal must come before
  // the first request and leave the running acquisition its pipes.
  ASSERT_EQ(OpenCard(*lib_), ResOk);
  state().Acquiring = true;
  card.ClearLog();
  CardRecord record = FilledRecord();

  EXPECT_EQ(ReadRegisters(*lib_, &record), ResTransferStarted);

  EXPECT_TRUE(card.requests().empty());
  EXPECT_TRUE(SameRecord(record, FilledRecord()));
  EXPECT_TRUE(state().PipesOpen);
  state().Acquiring = false;
}

TEST_F(RegistersPortTest, WriteNDataToPortPacketLengths) {
  struct Case {
    uint32_t count;
    ResultCode expected;
  };
  // A block holds at most 32 bytes. A count of 0 is valid and sends just the four header bytes,
  // while 32 makes a packet of 36. The largest count guards the check itself: added to the header
  // size in 32 bits it would wrap round to 3 and look short.
  const Case cases[] = {{0, ResOk}, {1, ResOk}, {32, ResOk}, {33, ResBadParameter},
                        {0xFFFFFFFF, ResBadParameter}};
  sim::SimulatedCard &card = AddCard(2);
  std::vector<uint8_t> data(40);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x40 + i);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.count);
    card.ClearLog();

    EXPECT_EQ(WriteNDataToPort(*lib_, c.count, data.data(), 5), c.expected);

    if (c.expected == ResOk) {
      std::vector<uint8_t> packet = {PacketMarker, CMD_WRITE_PORT_BLOCK, 5,
                                     static_cast<uint8_t>(c.count)};
      // Formed only for accepted counts, because 33 is not sent and 0xFFFFFFFF would put the
      // iterator far beyond the 40 bytes of data.
      const auto sent = data.begin() + static_cast<std::ptrdiff_t>(c.count);
      packet.insert(packet.end(), data.begin(), sent);
      ASSERT_EQ(card.commands().size(), 1u);
      EXPECT_EQ(card.commands()[0], packet);
      EXPECT_EQ(card.commands()[0].size(), 4 + c.count);
      EXPECT_EQ(card.port_block(5), std::vector<uint8_t>(data.begin(), sent));
    } else {
      // A refused count must be caught before the pipes are used: not even a failed request may
      // appear in the log.
      EXPECT_TRUE(card.requests().empty());
    }
    EXPECT_FALSE(state().PipesOpen);
  }
  ExpectInvariants();
}

TEST_F(RegistersPortTest, TooLongBlockLeavesOpenPipesOpen) {
  sim::SimulatedCard &card = AddCard(1);
  ASSERT_EQ(OpenCard(*lib_), ResOk);
  card.ClearLog();
  uint8_t data[33] = {};

  // The length is checked before the call takes over the pipes, so a bad parameter must not run
  // the closing step that follows a failed exchange. All three handles stay with the caller.
  EXPECT_EQ(WriteNDataToPort(*lib_, 33, data, 0), ResBadParameter);

  EXPECT_TRUE(state().PipesOpen);
  EXPECT_EQ(card.open_handles(), 3);
  EXPECT_TRUE(card.requests().empty());
  ClosePipes(*lib_);
}

TEST_F(RegistersPortTest, DataPortWriteAndRead) {
  sim::SimulatedCard &card = AddCard(1);  // not yet located: the calls locate it
  CardRecord record = FilledRecord();
  record.PortOutput = 0xA5;

  EXPECT_EQ(WriteDataPort(*lib_, &record), ResOk);
  EXPECT_TRUE(state().CardFound);
  EXPECT_EQ(card.data_port(), 0xA5);
  // The input is set to a value different from the one just written, so the read cannot pass by
  // returning the output byte.
  card.set_port_input(0x3C);
  EXPECT_EQ(ReadDataPort(*lib_, &record), ResOk);

  EXPECT_EQ(record.PortInput, 0x3C);
  // The log is not cleared between the calls, so it holds both packets in call order. The read
  // packet carries no data after its command byte.
  const std::vector<std::vector<uint8_t>> packets = {
      {PacketMarker, CMD_WRITE_PORT, 0xA5}, {PacketMarker, CMD_READ_PORT}};
  EXPECT_EQ(card.commands(), packets);
  EXPECT_FALSE(state().PipesOpen);
  ExpectInvariants();
}

TEST_F(RegistersPortTest, DataPortCallsDuringAnAcquisitionKeepThePipesOpen) {
  struct Call {
    const char *name;
    ResultCode (*run)(Library &, CardRecord *);
  };
  // Unlike ReadRegisters, these three calls are allowed while acquiring. They share one signature
  // so the loop can run them alike; the block write needs a wrapper to supply its own data.
  const Call calls[] = {
      {"WriteDataPort", WriteDataPort},
      {"WriteNDataToPort",
       [](Library &lib, CardRecord *) {
         const uint8_t block[2] = {1, 2};
         return WriteNDataToPort(lib, 2, block, 1);
       }},
      {"ReadDataPort", ReadDataPort},
  };
  sim::SimulatedCard &card = AddCard(2);
  ASSERT_EQ(OpenCard(*lib_), ResOk);
  state().Acquiring = true;
  // Remembered before the calls, since a stream pipe that was closed and opened again could still
  // leave PipesOpen true and three handles open.
  const Handle stream_pipe = state().PipeHandles[kStreamPipe];
  for (const Call &call : calls) {
    SCOPED_TRACE(call.name);
    card.ClearLog();
    CardRecord record = FilledRecord();

    EXPECT_EQ(call.run(*lib_, &record), ResOk);

    EXPECT_EQ(card.commands().size(), 1u);
    EXPECT_TRUE(state().Acquiring);
    EXPECT_TRUE(state().PipesOpen);
    EXPECT_EQ(state().PipeHandles[kStreamPipe], stream_pipe);  // never reopened
    EXPECT_EQ(card.open_handles(), 3);
  }
  // Cleared before closing, so that the pipes are closed with no acquisition marked as running.
  state().Acquiring = false;
  ClosePipes(*lib_);
}

// Once the command went out, a failure writes no field and the pipes are
// still closed afterwards.
TEST_F(RegistersPortTest, FailuresWriteNothingAndStillClose) {
  struct Fault {
    const char *name;
    void (*apply)(sim::SimulatedCard &);
    ResultCode expected;
  };
  // One fault for each stage of an exchange: the card answers with a bad status, the reply cannot
  // be read, or the command cannot be written. The status 10 comes back to the caller unchanged,
  // whereas driver errors are mapped to library results. A count of -1 keeps a request failing for
  // all four calls.
  const Fault faults[] = {
      {"status", [](sim::SimulatedCard &c) {
         for (uint8_t op : {CMD_READ_REGISTERS, CMD_WRITE_PORT, CMD_WRITE_PORT_BLOCK, CMD_READ_PORT})
           c.ForceStatus(op, 10);
       }, 10},
      {"reply fails", [](sim::SimulatedCard &c) { c.FailRequest(IOCTL_READ_REPLY, kErrorGenFailure, -1); },
       ResIoError},
      {"write refused", [](sim::SimulatedCard &c) { c.FailRequest(IOCTL_WRITE_COMMAND, kErrorInvalidHandle, -1); },
       ResOtherProcess},
  };
  struct Call {
    const char *name;
    ResultCode (*run)(Library &, CardRecord *);
  };
  const Call calls[] = {
      {"ReadRegisters", ReadRegisters},
      {"WriteDataPort", WriteDataPort},
      {"WriteNDataToPort",
       [](Library &lib, CardRecord *) {
         const uint8_t data[3] = {7, 8, 9};
         return WriteNDataToPort(lib, 3, data, 2);
       }},
      {"ReadDataPort", ReadDataPort},
  };
  for (const Fault &f : faults) {
    // A new card for each fault, because the injected faults last and would otherwise mix with the
    // next one.
    sim::SimulatedCard &card = AddCard(2);
    f.apply(card);
    for (const Call &call : calls) {
      SCOPED_TRACE(::testing::Message() << f.name << " " << call.name);
      CardRecord record = FilledRecord();
      record.RegAddress = 0x0102;
      // Taken after the address is set, so the comparison expects the caller's own input to
      // survive as well.
      const CardRecord before = record;

      EXPECT_EQ(call.run(*lib_, &record), f.expected);

      EXPECT_TRUE(SameRecord(record, before));
      EXPECT_FALSE(state().PipesOpen);
      EXPECT_EQ(card.open_handles(), 0);
    }
    card.Unplug();
    // The unplugged card must also be forgotten by the library, so that the next round searches
    // again and finds the new card.
    state().CardFound = false;
  }
}

// A read whose reply stops before the data it carries is an I/O error and
// writes nothing: the missing bytes would be an earlier packet's. The writes
// need only the status byte.
TEST_F(RegistersPortTest, ReplyWithoutItsDataIsAnIoError) {
  struct Case {
    const char *name;
    ResultCode (*run)(Library &, CardRecord *);
    uint32_t reply_bytes;
    ResultCode expected;
  };
  // A whole register reply is five bytes: the status, one byte, a 16-bit word and one more byte.
  // Four bytes therefore fail although the status is good. The port read needs two, the status and
  // the input byte.
  const Case cases[] = {
      {"ReadRegisters, status only", ReadRegisters, 1, ResIoError},
      {"ReadRegisters, last byte missing", ReadRegisters, 4, ResIoError},
      {"ReadRegisters, whole reply", ReadRegisters, 5, ResOk},
      {"ReadDataPort, status only", ReadDataPort, 1, ResIoError},
      {"ReadDataPort, whole reply", ReadDataPort, 2, ResOk},
      {"WriteDataPort, status only", WriteDataPort, 1, ResOk},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimulatedCard &card = AddCard(1);
    card.ShortenReply(IOCTL_READ_REPLY, c.reply_bytes);
    // The stale bytes differ from the record's 0xCC fill, so copying them into a field after a
    // short reply would change the record and be noticed.
    std::memset(state().CommandBuffer, 0xEE, kCommandBufferSize);  // an earlier packet
    CardRecord record = FilledRecord();
    record.RegAddress = 0x0102;
    const CardRecord before = record;

    EXPECT_EQ(c.run(*lib_, &record), c.expected);

    if (c.expected != ResOk) {
      EXPECT_TRUE(SameRecord(record, before));
    } else if (c.run == ReadRegisters) {
      uint8_t reply_byte = 0, byte = 0;
      uint16_t word = 0;
      sim::SimulatedCard::RegisterReply(0x0102, &reply_byte, &word, &byte);
      EXPECT_EQ(record.RegAddress, uint32_t{reply_byte});
      EXPECT_EQ(record.RegWord, uint32_t{word});
      EXPECT_EQ(record.RegByte, uint32_t{byte});
    }
    EXPECT_FALSE(state().PipesOpen);
    EXPECT_EQ(card.open_handles(), 0);
    card.Unplug();
    state().CardFound = false;
  }
}

TEST_F(RegistersPortTest, NoCardGivesNotConnected) {
  // No card was added, so each call fails while looking for one and must leave the record alone.
  CardRecord record = FilledRecord();
  const uint8_t data[1] = {0};
  EXPECT_EQ(ReadRegisters(*lib_, &record), ResNotConnected);
  EXPECT_EQ(WriteDataPort(*lib_, &record), ResNotConnected);
  EXPECT_EQ(WriteNDataToPort(*lib_, 1, data, 0), ResNotConnected);
  EXPECT_EQ(ReadDataPort(*lib_, &record), ResNotConnected);
  EXPECT_TRUE(SameRecord(record, FilledRecord()));
  EXPECT_FALSE(state().CardFound);
}

}  // namespace
}  // namespace kvq
