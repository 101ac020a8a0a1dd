// Card initialisation and identity on the simulated card: what each stop of
// the initialisation leaves behind, the other-process re-test, the serial
// number and the EEPROM area.
#include "maintenance/file_version.h"
#include "maintenance/identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/other_process.h"
#include "device/discovery.h"
#include "protocol/driver_interface.h"
#include "protocol/firmware_protocol.h"
#include "support/sim_fixture.h"

namespace kvq {
namespace {

using ::kvq::testing::SimTest;

// A preset that shows both stray writes and missing ones: a 16-bit field nobody wrote reads
// 0xCCCC. Expected values must differ from it, or a missing write would pass unnoticed.
constexpr uint8_t kFill = 0xCC;
constexpr uint32_t kInfoWord0 = 0xDEADBEEF;
constexpr uint32_t kInfoWord1 = 0x00000301;  // nonzero low byte, upper bytes too

// A record field by value: gtest would bind a reference to a packed field.
template <typename T>
T Value(T field) {
  return field;
}

// memset reaches the whole object, any padding included, which the byte comparisons over sizeof
// record depend on.
CardRecord FilledRecord() {
  CardRecord record;
  std::memset(&record, kFill, sizeof record);
  return record;
}

// Byte 0 of a packet is the marker and byte 1 the opcode. A packet too short to have an opcode
// counts as 0, so it still takes its place in the list and spoils the comparison instead of being
// read past its end.
std::vector<uint8_t> Opcodes(const sim::SimulatedCard &card) {
  std::vector<uint8_t> out;
  for (const auto &packet : card.commands()) out.push_back(packet.size() > 1 ? packet[1] : 0);
  return out;
}

int CountRequests(const sim::SimulatedCard &card, uint32_t code) {
  int n = 0;
  for (const sim::Request &r : card.requests()) n += r.code == code;
  return n;
}

// The step of 7 is odd, so the 32 bytes are all different and a shifted or swapped byte shows.
// Pattern(0x10) runs 0x10, 0x17, 0x1E up to 0xE9 and never meets kFill; Pattern(0x80) wraps past
// 0xFF and ends at 0x59.
std::vector<uint8_t> Pattern(uint8_t seed) {
  std::vector<uint8_t> bytes(kEepromAreaSize);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + 7 * i);
  return bytes;
}

// How far KVQUSB_InitCard got before it stopped, by what it wrote.
enum class Reached { kNothing, kSearch, kDriverInfo, kCardInfo, kEeprom };

// The fields come first so that a failure names the one that differs; the comparison of the whole
// record at the end then catches the members not listed, such as DriverCount1 and CardCount2.
// DriverName is compared as a pointer, not as text.
void ExpectRecord(const CardRecord &actual, const CardRecord &expected) {
  EXPECT_EQ(Value(actual.DriverName), Value(expected.DriverName));
  EXPECT_EQ(Value(actual.LibraryVersion), Value(expected.LibraryVersion));
  EXPECT_EQ(Value(actual.DriverInfo), Value(expected.DriverInfo));
  EXPECT_EQ(Value(actual.FirmwareVersion), Value(expected.FirmwareVersion));
  EXPECT_EQ(Value(actual.Link.HighSpeed), Value(expected.Link.HighSpeed));
  EXPECT_EQ(Value(actual.MaxPacketSize), Value(expected.MaxPacketSize));
  EXPECT_EQ(Value(actual.SerialNumber), Value(expected.SerialNumber));
  EXPECT_EQ(Value(actual.PacketSize), Value(expected.PacketSize));
  EXPECT_EQ(Value(actual.CardCount1), Value(expected.CardCount1));
  EXPECT_EQ(Value(actual.DriverCount2), Value(expected.DriverCount2));
  EXPECT_EQ(0, std::memcmp(actual.EepromArea, expected.EepromArea, kEepromAreaSize));
  // And nothing else was touched.
  EXPECT_EQ(0, std::memcmp(&actual, &expected, sizeof actual));
}

class IdentityTest : public SimTest {
 protected:
  // The serial number, firmware version, info words and EEPROM pattern set here come back as
  // constants in Expected, so change both together. A test may call this more than once; earlier
  // cards stay plugged in until it unplugs them.
  sim::SimulatedCard &Card(int generation) {
    sim::CardSettings settings;
    settings.generation = generation;
    settings.serial = 0x12345678;
    settings.firmware_major = 3;
    settings.firmware_minor = 7;
    sim::SimulatedCard &card = AddCard(settings);
    card.SetInfoWords(kInfoWord0, kInfoWord1);
    card.set_eeprom(Pattern(0x10));
    return card;
  }

  // The record a KVQUSB_InitCard that reached `reached` leaves, from a
  // record filled with kFill.
  CardRecord Expected(Reached reached, const sim::SimulatedCard &card) {
    // The stages build on one another: each adds its fields to those of the stage before and
    // returns if that was the one reached. Call this after InitCard, because the driver text
    // follows the generation the library state holds by then.
    CardRecord r = FilledRecord();
    if (reached == Reached::kNothing) return r;
    r.DriverName =
        state().SecondGeneration ? kDriverTextSecondGeneration : kDriverTextFirstGeneration;
    r.LibraryVersion = GetFVersion(*platform_, kLibraryModuleName);
    r.CardCount1 = r.DriverCount1 = r.CardCount2 = r.DriverCount2 = 0;
    if (reached == Reached::kSearch) return r;
    r.DriverInfo = kInfoWord0;
    // The low byte of kInfoWord1 is nonzero, which gives 512; a word that counts as zero gives 511
    // instead.
    r.MaxPacketSize = 512;
    if (card.settings().generation == 2) {
      // The cast keeps 0x01 of 0x00000301, and the three bytes after it stay at kFill. The first
      // generation takes the whole word in the other branch and leaves PacketSize at 0xCCCC.
      r.Link.V2.HighSpeed = static_cast<uint8_t>(kInfoWord1);
      r.PacketSize = 512;
    } else {
      r.Link.HighSpeed = kInfoWord1;
    }
    if (reached == Reached::kDriverInfo) return r;
    // Firmware 3.7 with the major number in the top byte and the minor in the next: 3 << 24 | 7 <<
    // 16.
    r.FirmwareVersion = 0x03070000;
    r.SerialNumber = 0x12345678;
    if (reached == Reached::kCardInfo) return r;
    std::memcpy(r.EepromArea, card.eeprom().data(), kEepromAreaSize);
    return r;
  }

  // Holds the marker as another process would.
  Handle HoldMarkerElsewhere() {
    // A second platform over the same marker directory stands for the other process. The marker
    // must be free at this point, since the check below expects a first holder; existed starts out
    // true so that the platform has to clear it.
    other_platform_ = std::make_unique<kvq::testing::TestPlatform>(clock_, nullptr, marker_dir_);
    bool existed = true;
    Handle handle = other_platform_->CreateMarker(kMarkerName, &existed);
    EXPECT_NE(handle, nullptr);
    EXPECT_FALSE(existed);
    return handle;
  }
  // The handle goes back through the platform that created it, not through the library's own.
  void ReleaseMarkerElsewhere(Handle handle) { other_platform_->CloseHandle(handle); }

  std::unique_ptr<kvq::testing::TestPlatform> other_platform_;
};

// Where a case makes the initialisation stop. InitCardStops turns each value into a library state
// or a fault of the simulated card before it calls InitCard.
enum class Stop {
  kAcquiring,
  kOtherProcess,
  kNoCard,
  kPipeFails,
  kInfoInvalidHandle,
  kInfoFails,
  kCardInfoStatus,
  kCardInfoIoError,
  kCardInfoInvalidHandle,
  kEepromStatus,
  kEepromIoError,
  kSuccess,
};

struct StopCase {
  const char *name;
  Stop stop;
  // Either a Res code or the card's own status byte passed through unchanged, such as 10 or 200.
  ResultCode result;
  Reached reached;
  // What CardFound must be afterwards. It ends false when the card is missing, a pipe will not
  // open or the device reports itself disconnected, but stays true when a request meets an invalid
  // handle or the card answers with an error.
  bool card_found;
  bool generation_found;  // SecondGeneration names the card; else unchanged
  std::vector<uint8_t> opcodes;
  // Info requests go to the driver and are not command packets, so they do not appear in opcodes
  // and are counted apart.
  int info_requests;
};

// Runs the twelve stops on both generations, 24 tests in all.
class InitCardStops : public IdentityTest,
                      public ::testing::WithParamInterface<std::tuple<int, StopCase>> {};

// Sets up one stop, calls InitCard once, then checks the result, the record, the library state and
// the traffic against the case. Apart from a running acquisition, each stop must leave the pipes
// closed and no handle open on the card.
TEST_P(InitCardStops, LeaveWhatTheirStepReached) {
  const int generation = std::get<0>(GetParam());
  const StopCase &c = std::get<1>(GetParam());
  sim::SimulatedCard &card = Card(generation);
  // The opposite of the card's generation, so that both a change and no
  // change show.
  const bool before = generation == 1;
  state().SecondGeneration = before;
  Handle other_holder = nullptr;

  switch (c.stop) {
    case Stop::kAcquiring:
      ASSERT_EQ(OpenCard(*lib_), ResOk);
      // OpenCard has just set the generation to that of the card. Putting the opposite back lets
      // the test see that a refused InitCard does not search.
      state().SecondGeneration = before;
      state().Acquiring = true;
      break;
    case Stop::kOtherProcess:
      other_holder = HoldMarkerElsewhere();
      // The flag alone would not be enough: InitCard tests the marker again while no card is
      // located, so the marker is really held as well.
      state().OtherProcessBusy = true;
      break;
    case Stop::kNoCard: card.Unplug(); break;
    // The search succeeds before the pipe is refused, so the generation is already the card's own
    // although CardFound ends false.
    case Stop::kPipeFails: card.FailOpen("PIPE01", kErrorGenFailure); break;
    case Stop::kInfoInvalidHandle: card.FailRequest(IOCTL_GET_INFO, kErrorInvalidHandle); break;
    case Stop::kInfoFails: card.FailRequest(IOCTL_GET_INFO, kErrorDeviceNotConnected); break;
    case Stop::kCardInfoStatus: card.ForceStatus(CMD_CARD_INFO, 10); break;
    case Stop::kCardInfoIoError: card.FailRequest(IOCTL_READ_REPLY, kErrorGenFailure); break;
    case Stop::kCardInfoInvalidHandle:
      card.FailRequest(IOCTL_READ_REPLY, kErrorInvalidHandle);
      break;
    case Stop::kEepromStatus: card.ForceStatus(CMD_READ_EEPROM, 200); break;
    // The EEPROM reply is the second one of an initialisation. The card info reply before it has
    // to pass, which is why this case expects both opcodes and a record filled up to the serial
    // number.
    case Stop::kEepromIoError: card.FailRequest(IOCTL_READ_REPLY, kErrorIoDevice, 1, 1); break;
    case Stop::kSuccess: break;
  }
  // Drops what the setup sent, such as the requests of OpenCard in the acquiring case, so that the
  // counts below belong to InitCard alone.
  card.ClearLog();
  CardRecord record = FilledRecord();

  EXPECT_EQ(InitCard(*lib_, &record), c.result);

  EXPECT_EQ(state().SecondGeneration, c.generation_found ? generation == 2 : before);
  ExpectRecord(record, Expected(c.reached, card));
  EXPECT_EQ(state().CardFound, c.card_found);
  EXPECT_EQ(Opcodes(card), c.opcodes);
  EXPECT_EQ(CountRequests(card, IOCTL_GET_INFO), c.info_requests);
  if (c.stop == Stop::kAcquiring) {
    EXPECT_TRUE(state().PipesOpen);  // the running acquisition keeps them
    EXPECT_TRUE(state().Acquiring);
    // The acquisition was only a flag, so the test ends it and closes the pipes itself before the
    // invariants are checked.
    state().Acquiring = false;
    ClosePipes(*lib_);
  } else {
    EXPECT_FALSE(state().PipesOpen);
    EXPECT_FALSE(state().Acquiring);
    EXPECT_EQ(card.open_handles(), 0);
  }
  if (c.stop == Stop::kOtherProcess) {
    EXPECT_TRUE(state().OtherProcessBusy);
    ReleaseMarkerElsewhere(other_holder);
  }
  ExpectInvariants();
}

// These lists must stay above the instantiation: objects of one source file are initialised in the
// order they are defined, and the cases copy them.
const std::vector<uint8_t> kNone;
const std::vector<uint8_t> kInfoOnly = {CMD_CARD_INFO};
const std::vector<uint8_t> kInfoAndEeprom = {CMD_CARD_INFO, CMD_READ_EEPROM};

INSTANTIATE_TEST_SUITE_P(
    BothGenerations, InitCardStops,
    ::testing::Combine(
        ::testing::Values(1, 2),
        ::testing::Values(
            StopCase{"Acquiring", Stop::kAcquiring, ResTransferStarted, Reached::kNothing, true,
                     false, kNone, 0},
            StopCase{"OtherProcess", Stop::kOtherProcess, ResOtherProcess, Reached::kNothing,
                     false, false, kNone, 0},
            StopCase{"NoCard", Stop::kNoCard, ResNotConnected, Reached::kSearch, false, false,
                     kNone, 0},
            StopCase{"PipeFails", Stop::kPipeFails, ResCardRemoved, Reached::kSearch, false, true,
                     kNone, 0},
            StopCase{"InfoInvalidHandle", Stop::kInfoInvalidHandle, ResOtherProcess,
                     Reached::kSearch, true, true, kNone, 1},
            StopCase{"InfoFails", Stop::kInfoFails, ResCardRemoved, Reached::kSearch, false, true,
                     kNone, 1},
            StopCase{"CardInfoStatus", Stop::kCardInfoStatus, 10, Reached::kDriverInfo, true,
                     true, kInfoOnly, 1},
            StopCase{"CardInfoIoError", Stop::kCardInfoIoError, ResIoError, Reached::kDriverInfo,
                     true, true, kInfoOnly, 1},
            StopCase{"CardInfoInvalidHandle", Stop::kCardInfoInvalidHandle, ResOtherProcess,
                     Reached::kDriverInfo, true, true, kInfoOnly, 1},
            StopCase{"EepromStatus", Stop::kEepromStatus, 200, Reached::kCardInfo, true, true,
                     kInfoAndEeprom, 1},
            StopCase{"EepromIoError", Stop::kEepromIoError, ResIoError, Reached::kCardInfo, true,
                     true, kInfoAndEeprom, 1},
            StopCase{"Success", Stop::kSuccess, ResOk, Reached::kEeprom, true, true,
                     kInfoAndEeprom, 1})),
    [](const auto &test) {
      // Gives names such as Gen1_Acquiring. googletest accepts only letters, digits and
      // underscores here and wants unique names, so a StopCase name can hold no spaces, unlike the
      // names used for SCOPED_TRACE further down.
      return "Gen" + std::to_string(std::get<0>(test.param)) + "_" + std::get<1>(test.param).name;
    });

TEST_F(IdentityTest, OnlyTheLowByteOfTheSecondInfoWordCountsOnTheSecondGeneration) {
  struct Case {
    int generation;
    uint32_t word1;
    uint32_t high_speed;  // bytes 16 to 19 as one word, 17 to 19 preset to kFill
    uint16_t max_packet_size;
  };
  // The word 0x100 tells the generations apart. The first takes it whole, finds it nonzero and
  // gives 512; the second sees the low byte 0 and gives 511, with the record's word reading
  // 0xCCCCCC00. With 0x1FF the low byte is 0xFF, so the second gives 512 too.
  const Case cases[] = {
      {1, 0x100, 0x100, 512}, {1, 0, 0, 511},          {1, 1, 1, 512},
      {2, 0x100, 0xCCCCCC00, 511}, {2, 0x1FF, 0xCCCCCCFF, 512}, {2, 0, 0xCCCCCC00, 511},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "generation " << c.generation << " word " << c.word1);
    sim::SimulatedCard &card = Card(c.generation);
    card.SetInfoWords(kInfoWord0, c.word1);
    CardRecord record = FilledRecord();

    ASSERT_EQ(InitCard(*lib_, &record), ResOk);

    EXPECT_EQ(Value(record.Link.HighSpeed), c.high_speed);
    EXPECT_EQ(Value(record.MaxPacketSize), c.max_packet_size);
    // The first generation never writes PacketSize, so the fill must still be there.
    EXPECT_EQ(Value(record.PacketSize), c.generation == 2 ? c.max_packet_size : 0xCCCC);
    // Each turn adds its own card, so this one has to go or the next search could find it instead.
    card.Unplug();
  }
}

// In Windows-1252 the registered sign is the single byte 0xAE. Saved as UTF-8 it would take two
// bytes, and the text would be 41 long instead of 40. The cast to uint8_t matters where char is
// signed, as 0xAE would then compare as a negative number.
TEST_F(IdentityTest, DriverTextsAreWindows1252) {
  const struct {
    const char *text;
    char generation;
  } cases[] = {{kDriverTextFirstGeneration, '1'}, {kDriverTextSecondGeneration, '2'}};
  for (const auto &c : cases) {
    const std::string text = c.text;
    ASSERT_EQ(text.size(), 40u);
    EXPECT_EQ(static_cast<uint8_t>(text[7]), 0xAE);
    EXPECT_EQ(text.substr(0, 7), "Windows");
    EXPECT_EQ(text.substr(8), std::string(" driver of KVQ USB V") + c.generation + ".x A/D card");
  }
}

// The text follows the generation flag, which outlives the card: it names the first generation
// before any card was found, and still the second after that card is unplugged.
TEST_F(IdentityTest, DriverNameNamesTheGenerationLastLocated) {
  CardRecord record = FilledRecord();
  EXPECT_EQ(InitCard(*lib_, &record), ResNotConnected);  // never located
  EXPECT_EQ(Value(record.DriverName), kDriverTextFirstGeneration);

  sim::SimulatedCard &card = Card(2);
  ASSERT_EQ(InitCard(*lib_, &record), ResOk);
  EXPECT_EQ(Value(record.DriverName), kDriverTextSecondGeneration);

  card.Unplug();
  EXPECT_EQ(InitCard(*lib_, &record), ResNotConnected);
  EXPECT_EQ(Value(record.DriverName), kDriverTextSecondGeneration);
}

// Both cards are plugged in for the second call, and it must pick the first-generation one. A
// library that kept its earlier find would stay with the other card and its path.
TEST_F(IdentityTest, EveryInitCardSearchesAfresh) {
  sim::SimulatedCard &second = Card(2);
  CardRecord record = FilledRecord();
  ASSERT_EQ(InitCard(*lib_, &record), ResOk);
  EXPECT_TRUE(state().SecondGeneration);
  EXPECT_FALSE(state().PipesOpen);

  sim::SimulatedCard &first = Card(1);  // plugged in since
  ASSERT_EQ(InitCard(*lib_, &record), ResOk);
  EXPECT_FALSE(state().SecondGeneration);
  EXPECT_STREQ(state().DevicePath, first.path().c_str());
  EXPECT_EQ(Value(record.DriverName), kDriverTextFirstGeneration);
  EXPECT_EQ(second.open_handles() + first.open_handles(), 0);
}

TEST_F(IdentityTest, InitCardClosesPipesLeftOpen) {
  sim::SimulatedCard &card = Card(1);
  ASSERT_EQ(OpenCard(*lib_), ResOk);
  // An open card holds three handles; InitCard must release these as well as the ones it opens
  // itself.
  ASSERT_EQ(card.open_handles(), 3);
  CardRecord record = FilledRecord();

  ASSERT_EQ(InitCard(*lib_, &record), ResOk);

  EXPECT_FALSE(state().PipesOpen);
  EXPECT_EQ(card.open_handles(), 0);
  ExpectInvariants();
}

// The other-process marker: this process marked as second at load.
class OtherProcessRetest : public IdentityTest {
 protected:
  // The other process has to take the marker first, or the test below would make this process the
  // first holder. A failed ASSERT in here returns from this helper alone, and the calling test
  // goes on.
  void LoadWhileAnotherHolds() {
    other_ = HoldMarkerElsewhere();
    state().OtherProcessBusy = TestOtherProcess(*lib_);  // as at load
    ASSERT_TRUE(state().OtherProcessBusy);
    ASSERT_NE(state().MappingHandle, nullptr);
  }
  Handle other_ = nullptr;
};

TEST_F(OtherProcessRetest, RefusedWhileTheOtherHoldsAndProceedsOnceItLetsGo) {
  sim::SimulatedCard &card = Card(2);
  LoadWhileAnotherHolds();
  CardRecord record = FilledRecord();

  EXPECT_EQ(InitCard(*lib_, &record), ResOtherProcess);
  EXPECT_EQ(InitCard(*lib_, &record), ResOtherProcess);  // still there
  EXPECT_TRUE(card.requests().empty());
  // One handle dates from the load, and two refused calls have each opened another. Without the
  // release of the old one the count would be 3.
  EXPECT_EQ(platform_->OpenMarkerCount(), 1u);  // the re-test let go of the old handle

  ReleaseMarkerElsewhere(other_);
  EXPECT_EQ(InitCard(*lib_, &record), ResOk);
  EXPECT_FALSE(state().OtherProcessBusy);
  EXPECT_NE(state().MappingHandle, nullptr);
  EXPECT_EQ(platform_->OpenMarkerCount(), 1u);

  // This process now holds the marker: a later one is the one refused.
  bool existed = false;
  // A further platform on the same directory plays a process that starts later. It finds the
  // marker taken, which shows that the successful InitCard kept its handle.
  kvq::testing::TestPlatform third(clock_, nullptr, marker_dir_);
  Handle third_handle = third.CreateMarker(kMarkerName, &existed);
  EXPECT_TRUE(existed);
  third.CloseHandle(third_handle);
}

// ReadEEPArea does not look at the busy flag and sets CardFound. InitCard then passes over the
// marker test and succeeds although the other process still holds the marker.
TEST_F(OtherProcessRetest, ALocatedCardSkipsTheRetest) {
  sim::SimulatedCard &card = Card(1);
  LoadWhileAnotherHolds();
  CardRecord record = FilledRecord();

  ASSERT_EQ(ReadEEPArea(*lib_, &record), ResOk);  // locates the card
  EXPECT_TRUE(state().CardFound);
  EXPECT_EQ(0, std::memcmp(record.EepromArea, card.eeprom().data(), kEepromAreaSize));

  EXPECT_EQ(InitCard(*lib_, &record), ResOk);
  EXPECT_TRUE(state().OtherProcessBusy);  // never re-tested
  ReleaseMarkerElsewhere(other_);
}

// All four calls share one signature, so a table of function pointers can run them. They must
// refuse before touching the record, the pipes or the card.
TEST_F(IdentityTest, CallsDuringAnAcquisitionAreRefusedAndSendNothing) {
  struct Case {
    const char *name;
    ResultCode (*call)(Library &, CardRecord *);
  };
  const Case cases[] = {{"InitCard", InitCard},
                        {"SetSerialNo", SetSerialNo},
                        {"WriteEEPArea", WriteEEPArea},
                        {"ReadEEPArea", ReadEEPArea}};
  sim::SimulatedCard &card = Card(2);
  ASSERT_EQ(OpenCard(*lib_), ResOk);
  state().Acquiring = true;
  card.ClearLog();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CardRecord record = FilledRecord();
    EXPECT_EQ(c.call(*lib_, &record), ResTransferStarted);
    const CardRecord untouched = FilledRecord();
    EXPECT_EQ(0, std::memcmp(&record, &untouched, sizeof record));
    EXPECT_TRUE(state().PipesOpen);
  }
  EXPECT_TRUE(card.requests().empty());
  state().Acquiring = false;
}

TEST_F(IdentityTest, SetSerialNoSendsTheSerialLittleEndian) {
  sim::SimulatedCard &card = Card(2);
  CardRecord record = FilledRecord();
  ASSERT_EQ(InitCard(*lib_, &record), ResOk);
  card.ClearLog();
  record.SerialNumber = 0xA1B2C3D4;
  // Kept to show that SetSerialNo reads the record without changing it.
  const CardRecord before = record;

  EXPECT_EQ(SetSerialNo(*lib_, &record), ResOk);

  // 0xA1B2C3D4 goes out lowest byte first, after the marker and the opcode.
  const std::vector<std::vector<uint8_t>> expected = {{PacketMarker, CMD_SET_SERIAL, 0xD4, 0xC3,
                                                       0xB2, 0xA1}};
  EXPECT_EQ(card.commands(), expected);
  EXPECT_EQ(card.serial(), 0xA1B2C3D4u);
  EXPECT_EQ(0, std::memcmp(&record, &before, sizeof record));
  EXPECT_FALSE(state().PipesOpen);
  ExpectInvariants();
}

TEST_F(IdentityTest, SetSerialNoFailures) {
  struct Case {
    const char *name;
    void (*fault)(sim::SimulatedCard &);
    ResultCode expected;
    bool card_found;
    // Packets the card logged. A failed write leaves none, whereas a refused reply comes after the
    // command has arrived and so leaves one.
    size_t commands;
  };
  const Case cases[] = {
      {"pipe fails", [](sim::SimulatedCard &c) { c.FailOpen("PIPE00", kErrorGenFailure); },
       ResCardRemoved, false, 0},
      {"status", [](sim::SimulatedCard &c) { c.ForceStatus(CMD_SET_SERIAL, 9); }, 9, true, 1},
      {"write fails", [](sim::SimulatedCard &c) { c.FailRequest(IOCTL_WRITE_COMMAND, kErrorGenFailure); },
       ResIoError, true, 0},
      {"reply refused", [](sim::SimulatedCard &c) { c.FailRequest(IOCTL_READ_REPLY, kErrorInvalidHandle); },
       ResOtherProcess, true, 1},
  };
  // One card serves all the cases, so each fault must be used up by its SetSerialNo call: the
  // InitCard at the start of the next turn has to succeed. That call also locates the card again
  // after the pipe failure cleared CardFound.
  sim::SimulatedCard &card = Card(1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CardRecord record = FilledRecord();
    ASSERT_EQ(InitCard(*lib_, &record), ResOk);
    card.ClearLog();
    c.fault(card);

    EXPECT_EQ(SetSerialNo(*lib_, &record), c.expected);

    EXPECT_EQ(state().CardFound, c.card_found);
    EXPECT_FALSE(state().PipesOpen);
    EXPECT_EQ(card.open_handles(), 0);
    EXPECT_EQ(card.commands().size(), c.commands);
    EXPECT_EQ(card.serial(), 0x12345678u);
  }
}

// The card is plugged in, yet SetSerialNo does not search for it, unlike ReadEEPArea and
// WriteEEPArea. An InitCard or another locating call must come first.
TEST_F(IdentityTest, SetSerialNoBeforeAnyCardIsLocatedTouchesNothing) {
  sim::SimulatedCard &card = Card(2);
  CardRecord record = FilledRecord();
  EXPECT_EQ(SetSerialNo(*lib_, &record), ResNotConnected);
  EXPECT_TRUE(card.requests().empty());
  EXPECT_EQ(card.open_handles(), 0);
  EXPECT_FALSE(state().CardFound);
}

TEST_F(IdentityTest, WriteEEPAreaSendsTheThirtyTwoBytes) {
  sim::SimulatedCard &card = Card(1);
  CardRecord record = FilledRecord();
  // A different seed from the card's own 0x10, so the EEPROM matches afterwards only if the write
  // took place.
  const std::vector<uint8_t> area = Pattern(0x80);
  std::memcpy(record.EepromArea, area.data(), area.size());

  EXPECT_EQ(WriteEEPArea(*lib_, &record), ResOk);  // locates the card itself

  ASSERT_EQ(card.commands().size(), 1u);
  std::vector<uint8_t> expected(2 + area.size());
  expected[0] = PacketMarker;
  expected[1] = CMD_WRITE_EEPROM;
  std::copy(area.begin(), area.end(), expected.begin() + 2);
  EXPECT_EQ(card.commands()[0], expected);
  EXPECT_EQ(card.eeprom(), area);
  EXPECT_TRUE(state().CardFound);
  EXPECT_FALSE(state().PipesOpen);
  ExpectInvariants();
}

TEST_F(IdentityTest, ReadEEPAreaWritesTheRecordOnlyOnSuccess) {
  struct Case {
    const char *name;
    void (*fault)(sim::SimulatedCard &);
    ResultCode expected;
  };
  // A full reply is the status byte and 32 data bytes, 33 in all. Cutting it to 32 therefore loses
  // just the last data byte, and even that must leave the record untouched.
  const Case cases[] = {
      {"answers", [](sim::SimulatedCard &) {}, ResOk},
      {"status", [](sim::SimulatedCard &c) { c.ForceStatus(CMD_READ_EEPROM, 10); }, 10},
      {"reply fails", [](sim::SimulatedCard &c) { c.FailRequest(IOCTL_READ_REPLY, kErrorGenFailure); },
       ResIoError},
      {"empty reply", [](sim::SimulatedCard &c) { c.ShortenReply(IOCTL_READ_REPLY, 0); }, ResIoError},
      {"status only", [](sim::SimulatedCard &c) { c.ShortenReply(IOCTL_READ_REPLY, 1); }, ResIoError},
      {"last byte missing", [](sim::SimulatedCard &c) { c.ShortenReply(IOCTL_READ_REPLY, 32); },
       ResIoError},
      {"gone", [](sim::SimulatedCard &c) { c.Unplug(); }, ResNotConnected},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimulatedCard &card = Card(2);  // before any card was located
    // The turn before may have left the flag set, and ReadEEPArea has to locate the new card by
    // itself.
    state().CardFound = false;
    c.fault(card);
    CardRecord record = FilledRecord();

    EXPECT_EQ(ReadEEPArea(*lib_, &record), c.expected);

    CardRecord expected = FilledRecord();
    if (c.expected == ResOk) std::memcpy(expected.EepromArea, card.eeprom().data(), kEepromAreaSize);
    EXPECT_EQ(0, std::memcmp(&record, &expected, sizeof record));
    // A failed read does not lose the card: the flag stays set after a bad status or a short
    // reply, and is clear only when the search finds nothing.
    EXPECT_EQ(state().CardFound, c.expected != ResNotConnected);
    EXPECT_FALSE(state().PipesOpen);
    EXPECT_EQ(card.open_handles(), 0);
    card.Unplug();
  }
}

}  // namespace
}  // namespace kvq
