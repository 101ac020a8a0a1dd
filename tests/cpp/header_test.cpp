// The C++ header on the simulated card, through the library's C exports:
// error codes, the Card, the Acquisition and the SampleBuffer.
#include <kvqusb.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/driver_interface.h"
#include "protocol/firmware_protocol.h"
#include "support/sim_fixture.h"
#include "test_process_library.h"

namespace kvq {
namespace {

using kvqusb::errc;
using kvqusb::Fetch;

// The public header spells the stream flags for clients; they must be the
// wire contract's bits.
static_assert(kvqusb::kStreamFlagHalfRate == kStreamFlagHalfRate);
static_assert(kvqusb::kStreamFlagTwoChannels == kStreamFlagTwoChannels);

// One test's Library is the one the exports use.
class HeaderTest : public testing::SimTest {
 protected:
  // The C exports find their library and platform through these two globals, so they must point at
  // this fixture's objects before the first call through the header. A test that calls Restart()
  // has to set both again.
  HeaderTest() {
    testing::current_library = lib_.get();
    testing::current_platform = platform_.get();
  }
  // Cleared so that no export call made after this test can reach objects the fixture owned.
  ~HeaderTest() override {
    testing::current_library = nullptr;
    testing::current_platform = nullptr;
  }

  // A free-running card (every buffer at once), counter signal unless told.
  sim::SimulatedCard &Present(int generation, bool high_speed = true,
                              sim::Signal signal = sim::Signal::kCounter) {
    sim::CardSettings settings;
    settings.generation = generation;
    settings.high_speed = high_speed;
    settings.signal = signal;
    settings.pace = sim::Pace::kFree;
    return AddCard(settings);
  }

  // A card located and configured; its logs start empty.
  kvqusb::Card Configured(sim::SimulatedCard &card, const kvqusb::Request &request = {}) {
    kvqusb::Card c = kvqusb::Card::open();
    c.configure(request);
    // Clearing the log here lets a test count only the requests and commands its own steps cause,
    // without those of opening and configuring.
    card.ClearLog();
    return c;
  }

  // The number of global memory blocks not yet freed. The SampleBuffer tests compare it before and
  // after a scope to see that each block was released.
  size_t LiveBlocks() const { return platform_->LiveGlobalBlockCount(); }
};

// Counts the commands the card received, by the opcode in their second byte. Commands of fewer
// than two bytes have none and are not counted.
size_t CountCommand(const sim::SimulatedCard &card, uint8_t opcode) {
  const auto commands = card.commands();
  return static_cast<size_t>(std::count_if(commands.begin(), commands.end(), [&](const auto &c) {
    return c.size() >= 2 && c[1] == opcode;
  }));
}

// Counts driver requests by control code, one level below CountCommand: a card command travels
// inside an IOCTL_WRITE_COMMAND request.
size_t CountRequests(const sim::SimulatedCard &card, uint32_t code) {
  const auto &requests = card.requests();
  return static_cast<size_t>(std::count_if(requests.begin(), requests.end(),
                                           [&](const sim::Request &r) { return r.code == code; }));
}

// ------------------------------------------------------------- errors ---

struct CodeCase {
  // The enumerator and its number are written down separately, so that a renumbered enumerator
  // shows up as a mismatch instead of moving both sides of the comparison.
  errc code;
  int value;
  const char *name;
};

// The codes 0 to 19 without a gap. The loops below check only what stands here, so a new result
// code needs a row of its own.
const CodeCase kCodes[] = {
    {errc::ok, 0, "ResOk"},
    {errc::not_connected, 1, "ResNotConnected"},
    {errc::other_process, 2, "ResOtherProcess"},
    {errc::unknown_code, 3, "ResUnknownCode"},
    {errc::driver_fatal, 4, "ResDriverFatal"},
    {errc::transfer_started, 5, "ResTransferStarted"},
    {errc::card_removed, 6, "ResCardRemoved"},
    {errc::transfer_not_started, 7, "ResTransferNotStarted"},
    {errc::bad_parameter, 8, "ResBadParameter"},
    {errc::card_removed_alt, 9, "ResCardRemovedAlt"},
    {errc::bad_command, 10, "ResBadCommand"},
    {errc::io_error, 11, "ResIoError"},
    {errc::buffer_overwritten, 12, "ResBufferOverwritten"},
    {errc::bad_frequency, 13, "ResBadFrequency"},
    {errc::bad_frame_length, 14, "ResBadFrameLength"},
    {errc::bad_packet_size, 15, "ResBadPacketSize"},
    {errc::bad_buffer_length, 16, "ResBadBufferLength"},
    {errc::buffer_not_ready, 17, "ResBufferNotReady"},
    {errc::parameters_changed, 18, "ResParametersChanged"},
    {errc::stream_too_big, 19, "ResStreamTooBig"},
};

// Takes each code along two ways, from the enumerator and from the plain number, and expects the
// same error_code from both. The inner loop then compares each code with the 19 others, so two
// codes that were treated as equal would be noticed.
TEST(HeaderErrors, EveryResultCodeRoundTripsThroughTheCategory) {
  for (const CodeCase &c : kCodes) {
    SCOPED_TRACE(c.name);
    const std::error_code from_enum = c.code;  // is_error_code_enum
    const std::error_code from_value = kvqusb::to_error_code(c.value);
    EXPECT_EQ(from_enum.value(), c.value);
    EXPECT_EQ(&from_enum.category(), &kvqusb::category());
    EXPECT_EQ(from_value, c.code);
    EXPECT_EQ(from_value, kvqusb::make_error_code(c.code));
    // The category's text must be the one the C export gives, so that both interfaces describe an
    // error alike.
    EXPECT_EQ(from_enum.message(), KVQUSB_GetErrMessage(c.value));
    EXPECT_STREQ(kvqusb::result_name(c.value), c.name);
    // Only ResOk, with value 0, converts to false; that is what lets callers write if (ec).
    EXPECT_EQ(static_cast<bool>(from_enum), c.value != 0);
    // Every other code is a different error.
    for (const CodeCase &other : kCodes) {
      if (other.value != c.value) {
        EXPECT_NE(from_enum, other.code) << other.name;
      }
    }
  }
}

TEST(HeaderErrors, MessagesAreTheLibrarysOwnAndCardStatusesHaveOne) {
  EXPECT_EQ(std::error_code(errc::ok).message(), "OK");
  EXPECT_EQ(std::error_code(errc::bad_frequency).message(), "Bad sampling frequency!");
  EXPECT_EQ(std::error_code(errc::stream_too_big).message(), "Too big generated USB data stream!");
  // Card status bytes outside the table, and values no call gives.
  for (int value : {20, 200, 255, -1, INT32_MIN}) {
    // An unlisted value is kept as it is: 200 stays 200, with the general message and no name. It
    // must not turn into errc::unknown_code, which is the listed code 3.
    const std::error_code ec = kvqusb::to_error_code(value);
    EXPECT_EQ(ec.value(), value);
    EXPECT_TRUE(ec);
    EXPECT_EQ(ec.message(), "Unknown error code!") << value;
    EXPECT_EQ(kvqusb::result_name(value), nullptr) << value;
    EXPECT_NE(ec, errc::unknown_code);
  }
  EXPECT_STREQ(kvqusb::category().name(), "kvqusb");
}

TEST(HeaderErrors, CodesOfOtherCategoriesDoNotCompareEqual) {
  // An error_code compares by category as well as by number, so 13 in the generic category is not
  // this library's 13.
  EXPECT_NE(std::error_code(13, std::generic_category()), errc::bad_frequency);
  EXPECT_NE(std::make_error_code(std::errc::io_error), errc::io_error);
}

TEST(HeaderErrors, CodesPrintAndErrorsSayWhat) {
  std::ostringstream out;
  out << std::error_code(errc::bad_frequency);
  // The standard stream operator prints the category's name, a colon and the value.
  EXPECT_EQ(out.str(), "kvqusb:13");

  const kvqusb::Error error(errc::bad_frame_length);
  EXPECT_STREQ(error.what(), "Bad length of frame!");
  EXPECT_EQ(error.detail(), "");
  EXPECT_EQ(error.code(), errc::bad_frame_length);
  const std::system_error &as_system = error;
  EXPECT_EQ(as_system.code().category(), kvqusb::category());
  EXPECT_STREQ(kvqusb::Error(kvqusb::to_error_code(200)).what(), "Unknown error code!");
  // what() joins the code's message and the detail with a space and capitalises the detail's first
  // letter, because it now begins a sentence.
  EXPECT_STREQ(kvqusb::Error(errc::bad_frequency, "a V2.x card samples at 6 MHz").what(),
               "Bad sampling frequency! A V2.x card samples at 6 MHz");
}

TEST(HeaderErrors, VersionsPackAndPrint) {
  // The packed form holds one part in each byte, the major number highest: 0x01, 0x02, 0x2C and
  // 0x04 are 1, 2, 44 and 4.
  const kvqusb::Version v = kvqusb::Version::from_packed(0x01022C04);
  EXPECT_EQ(v.parts, (std::array<uint8_t, 4>{1, 2, 44, 4}));
  EXPECT_EQ(v.packed(), 0x01022C04u);
  EXPECT_EQ(v.to_string(), "1.2.44.4");
  EXPECT_EQ(v.to_string(2), "1.2");
  // Version 1.9 sorts before 1.10. The parts compare as numbers; as text the order would be
  // reversed.
  EXPECT_LT(kvqusb::Version::from_packed(0x01090000), kvqusb::Version::from_packed(0x010A0000));
}

TEST(HeaderErrors, DriverTextBecomesUtf8) {
  EXPECT_EQ(kvqusb::utf8_from_cp1252("Windows\xAE driver"), "Windows\u00AE driver");
  // The euro sign, an undefined byte and a plain Latin-1 letter.
  EXPECT_EQ(kvqusb::utf8_from_cp1252("\x80\x81\xE9"), "\u20AC\uFFFD\u00E9");
  EXPECT_EQ(kvqusb::utf8_from_cp1252(nullptr), "");
}

// --------------------------------------------------------------- Card ---

struct IdentityCase {
  // Becomes the last part of the test's name, so it must be unique in its suite and made of
  // letters and digits.
  const char *name;
  int generation;
  bool high_speed;
  const char *driver;
  uint16_t max_packet;
};

class HeaderIdentity : public HeaderTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(HeaderIdentity, InfoGivesTheIdentityAsPlainValues) {
  const IdentityCase &c = GetParam();
  sim::CardSettings settings;
  settings.generation = c.generation;
  settings.high_speed = c.high_speed;
  settings.serial = 0xC0FFEE01;
  settings.firmware_major = 3;
  settings.firmware_minor = 14;
  sim::SimulatedCard &sim = AddCard(settings);
  std::vector<uint8_t> area(32);
  // Each of the 32 bytes is different, 0xA0 to 0xBF, so an area that arrives shifted or cut short
  // cannot compare equal.
  for (size_t i = 0; i < area.size(); ++i) area[i] = static_cast<uint8_t>(0xA0 + i);
  sim.set_eeprom(area);

  // The Card is a temporary and is gone after this statement. The checks below therefore also show
  // that Info owns its text and bytes and does not point into the card's record.
  const kvqusb::Info info = kvqusb::Card::open().info();
  EXPECT_EQ(info.driver, c.driver);
  EXPECT_EQ(static_cast<int>(info.generation), c.generation);
  // Major 3 and minor 14 fill the two upper bytes, 0x03 and 0x0E; the two lower parts stay 0.
  EXPECT_EQ(info.firmware_version, kvqusb::Version::from_packed(0x030E0000));
  EXPECT_EQ(info.firmware_version.to_string(2), "3.14");
  EXPECT_EQ(info.high_speed, c.high_speed);
  EXPECT_EQ(info.max_packet_size, c.max_packet);
  EXPECT_EQ(info.serial_number, 0xC0FFEE01u);
  EXPECT_EQ(std::vector<uint8_t>(info.eeprom.begin(), info.eeprom.end()), area);
  ExpectInvariants();
}

INSTANTIATE_TEST_SUITE_P(
    Cards, HeaderIdentity,
    ::testing::Values(
        IdentityCase{"V1HighSpeed", 1, true, "Windows\u00AE driver of KVQ USB V1.x A/D card", 512},
        IdentityCase{"V1FullSpeed", 1, false, "Windows\u00AE driver of KVQ USB V1.x A/D card", 511},
        IdentityCase{"V2HighSpeed", 2, true, "Windows\u00AE driver of KVQ USB V2.x A/D card", 512},
        IdentityCase{"V2FullSpeed", 2, false, "Windows\u00AE driver of KVQ USB V2.x A/D card",
                     511}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(HeaderTest, OpenWithoutACardFailsInBothForms) {
  std::error_code ec;
  // The error_code form returns an empty Card along with the code, and that Card can still be
  // asked for its generation. The throwing form below must carry the same code.
  kvqusb::Card card = kvqusb::Card::open(ec);
  EXPECT_EQ(ec, errc::not_connected);
  EXPECT_FALSE(card);
  EXPECT_EQ(card.generation(), kvqusb::Generation::unknown);
  try {
    kvqusb::Card::open();
    ADD_FAILURE() << "no throw";
  } catch (const kvqusb::Error &e) {
    EXPECT_EQ(e.code(), errc::not_connected);
  }
}

TEST_F(HeaderTest, AMovedCardWorksWhereItWentAndAnswersNotConnectedWhereItWas) {
  sim::SimulatedCard &sim = Present(2);
  kvqusb::Card first = kvqusb::Card::open();
  kvqusb::Card second = std::move(first);
  // Cleared after the move, so that the empty log checked further down proves that no call on the
  // moved-from Card reached the driver.
  sim.ClearLog();

  // The moved-from Card touches nothing and says so in both forms.
  std::error_code ec;
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): that is the test
  first.info(ec);
  EXPECT_EQ(ec, errc::not_connected);
  first.configure({}, ec);
  EXPECT_EQ(ec, errc::not_connected);
  first.write_port(7, ec);
  EXPECT_EQ(ec, errc::not_connected);
  first.read_eeprom(ec);
  EXPECT_EQ(ec, errc::not_connected);
  kvqusb::Acquisition none(first, ec);
  EXPECT_EQ(ec, errc::not_connected);
  EXPECT_FALSE(none.running());
  EXPECT_THROW(first.read_port(), kvqusb::Error);
  EXPECT_EQ(first.record().DriverName, nullptr);
  // The braces make a copy of the field, because the macro binds references and a field of the
  // packed record may be unaligned.
  EXPECT_EQ(uint16_t{first.record().MaxPacketSize}, 0u);
  EXPECT_EQ(first.parameters().buffer_length, 0u);
  EXPECT_TRUE(sim.requests().empty());

  // The Card it went to is the card.
  ASSERT_TRUE(second);
  EXPECT_EQ(second.generation(), kvqusb::Generation::v2);
  // Writing through the new owner and looking at the simulated port shows that the connection
  // itself moved, not just a copy of the record.
  second.write_port(0x5C);
  EXPECT_EQ(sim.data_port(), 0x5C);

  // Assigning back moves it again.
  first = std::move(second);
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);  // NOLINT(bugprone-use-after-move)
  sim.set_port_input(0x42);
  EXPECT_EQ(first.read_port(), 0x42);
  ExpectInvariants();
}

struct ConfigureCase {
  const char *name;
  int generation;
  bool high_speed;
  kvqusb::Request request;
  // The rate the card really runs at, which can differ from the requested one where it comes from
  // a divided clock.
  double actual_frequency;
  uint16_t frame_length;
  uint16_t packet_size;
  uint32_t buffer_length;
  // Samples per second over all channels. In the V1 stereo case this equals the sampling
  // frequency, which the two channels share; in the V2 case with a frame of two it is twice that
  // frequency.
  double stream_rate;
  // What the first generation divides its 10 MHz clock by; the V2 cases expect 0.
  uint32_t clock_divider;
};

class HeaderConfigure : public HeaderTest, public ::testing::WithParamInterface<ConfigureCase> {};

TEST_P(HeaderConfigure, ProgramsTheOptimalSetWithTheRequestReplacingFields) {
  const ConfigureCase &c = GetParam();
  sim::SimulatedCard &sim = Present(c.generation, c.high_speed);
  kvqusb::Card card = kvqusb::Card::open();
  const kvqusb::Parameters p = card.configure(c.request);
  EXPECT_EQ(p.actual_frequency, c.actual_frequency);
  EXPECT_EQ(p.frame_length, c.frame_length);
  EXPECT_EQ(p.packet_size, c.packet_size);
  EXPECT_EQ(p.buffer_length, c.buffer_length);
  // How many buffers come per second: 100000 Hz with buffers of 4000 samples gives 25.
  EXPECT_EQ(p.buffer_rate, c.actual_frequency / c.buffer_length);
  EXPECT_EQ(p.stream_rate(), c.stream_rate);
  EXPECT_EQ(p.channel_rate(), c.stream_rate / c.frame_length);
  EXPECT_EQ(p.clock_divider(), c.clock_divider);
  // The card was programmed with it: the record now starts an acquisition.
  EXPECT_EQ(sim.frame(), c.frame_length);
  // A start is refused when the record does not hold a set the card was programmed with, so a
  // running acquisition confirms that configure finished the job.
  kvqusb::Acquisition run(card);
  EXPECT_TRUE(run.running());
}

// For 44100 Hz, 10 MHz / 44100 is 226.76, rounded to 227, and the buffer of 2852 samples holds 62
// packets of 46. On a full-speed link the V2 buffer is cut to whole packets: 1048576 leaves 4 over
// after division by 511, so 1048572 remain. At 24 MHz the half-rate flag halves the stream to 12
// million samples per second.
INSTANTIATE_TEST_SUITE_P(
    Sets, HeaderConfigure,
    ::testing::Values(
        ConfigureCase{"V1Stereo44100", 1, true, {.sampling_frequency = 44100, .frame_length = 2},
                      10000000.0 / 227, 2, 46, 2852, 10000000.0 / 227, 227},
        ConfigureCase{"V1PacketAndBuffer", 1, false,
                      {.sampling_frequency = 100000, .packet_size = 200, .buffer_length = 4000},
                      100000, 1, 200, 4000, 100000, 100},
        ConfigureCase{"V2Optimal", 2, true, {}, 6000000, 1, 512, 1048576, 6000000, 0},
        ConfigureCase{"V2FullSpeedFitsThePacketToTheLink", 2, false, {}, 6000000, 1, 511,
                      1048576 - 1048576 % 511, 6000000, 0},
        ConfigureCase{"V2HalfRateAt24MHz", 2, true,
                      {.sampling_frequency = 24000000, .stream_flags = kvqusb::kStreamFlagHalfRate},
                      24000000, 1, 512, 1048576, 12000000, 0},
        ConfigureCase{"V2FrameOfTwo", 2, true, {.frame_length = 2}, 6000000, 2, 512, 1048576,
                      12000000, 0}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(HeaderTest, ConfigureReportsWhatTheCardRefuses) {
  Present(2);
  kvqusb::Card card = kvqusb::Card::open();
  std::error_code ec;
  // At full rate this would stream 24 million samples per second, more than the 12582912 the card
  // takes; the same frequency passes with the half-rate flag.
  card.configure({.sampling_frequency = 24000000}, ec);
  EXPECT_EQ(ec, errc::stream_too_big);
  // A second-generation buffer has at least 16384 samples, so 1000 is refused for its length.
  card.configure({.buffer_length = 1000}, ec);
  EXPECT_EQ(ec, errc::bad_buffer_length);
  try {
    card.configure({.sampling_frequency = 7000000});
    ADD_FAILURE() << "no throw";
  } catch (const kvqusb::Error &e) {
    EXPECT_EQ(e.code(), errc::bad_frequency);
  }
  // A refused set cannot start.
  kvqusb::Acquisition run(card, ec);
  EXPECT_EQ(ec, errc::parameters_changed);
  EXPECT_FALSE(run.running());
}

TEST_F(HeaderTest, StreamOptionsOnAFirstGenerationCardAreRefusedBeforeTheCard) {
  sim::SimulatedCard &sim = Present(1);
  kvqusb::Card card = kvqusb::Card::open();
  // Opening the card makes requests of its own. Without this the empty log below would prove
  // nothing about configure.
  sim.ClearLog();
  std::error_code ec;
  card.configure({.sampling_frequency = 10000, .stream_flags = 0x04}, ec);
  EXPECT_EQ(ec, errc::bad_parameter);
  EXPECT_TRUE(sim.requests().empty());
  // Without any frequency the first generation has nothing to derive from.
  card.configure({}, ec);
  EXPECT_EQ(ec, errc::bad_frequency);
}

TEST_F(HeaderTest, ServiceCallsReachTheCard) {
  sim::SimulatedCard &sim = Present(1);
  kvqusb::Card card = kvqusb::Card::open();

  card.set_serial_number(1001);
  EXPECT_EQ(sim.serial(), 1001u);
  // Reopening before the check means the new number has to survive a fresh opening of the card.
  card.reopen();
  EXPECT_EQ(card.info().serial_number, 1001u);

  kvqusb::EepromArea area{};
  for (size_t i = 0; i < area.size(); ++i) area[i] = static_cast<uint8_t>(i * 7);
  card.write_eeprom(area);
  EXPECT_EQ(sim.eeprom(), std::vector<uint8_t>(area.begin(), area.end()));
  // The card's area is changed here without going through the header. The read must return these
  // bytes and not the ones written just before, so a remembered copy would be noticed.
  sim.set_eeprom(std::vector<uint8_t>(32, 0x11));
  const kvqusb::EepromArea read = card.read_eeprom();
  EXPECT_EQ(std::vector<uint8_t>(read.begin(), read.end()), std::vector<uint8_t>(32, 0x11));

  card.write_port(0x0F);
  EXPECT_EQ(sim.data_port(), 0x0F);
  sim.set_port_input(0x99);
  EXPECT_EQ(card.read_port(), 0x99);

  const std::vector<uint8_t> block = {1, 2, 3};
  card.write_port_block(2, block);
  EXPECT_EQ(sim.port_block(2), block);
  std::error_code ec;
  const std::vector<uint8_t> too_many(33, 0);
  // The three-byte block above was logged. Once that is cleared, an empty log shows that the
  // 33-byte block was refused before a request was made.
  sim.ClearLog();
  card.write_port_block(2, too_many, ec);
  EXPECT_EQ(ec, errc::bad_parameter);
  EXPECT_TRUE(sim.requests().empty());

  uint8_t reply = 0, byte = 0;
  uint16_t word = 0;
  // The simulator works out the expected reply for this register itself, so the test holds no
  // numbers that must be kept in step with it.
  sim::SimulatedCard::RegisterReply(0x1234, &reply, &word, &byte);
  const kvqusb::RegisterReply r = card.read_register(0x1234);
  EXPECT_EQ(r.reply, reply);
  EXPECT_EQ(r.word, word);
  EXPECT_EQ(r.byte, byte);
  ExpectInvariants();
}

TEST_F(HeaderTest, ACardStatusReachesTheCallerUnchanged) {
  sim::SimulatedCard &sim = Present(2);
  kvqusb::Card card = kvqusb::Card::open();
  std::error_code ec;
  sim.ForceStatus(CMD_READ_PORT, 200);
  // A status outside the library's table must come through with its number, in the library's
  // category, and not be replaced by a general code.
  card.read_port(ec);
  EXPECT_EQ(ec.value(), 200);
  EXPECT_EQ(ec.category(), kvqusb::category());
  EXPECT_EQ(ec.message(), "Unknown error code!");
  sim.ForceStatus(CMD_WRITE_PORT, ResBadCommand);
  card.write_port(1, ec);
  EXPECT_EQ(ec, errc::bad_command);
  // A refused serial number leaves the record's as it was.
  sim.ForceStatus(CMD_SET_SERIAL, ResBadCommand);
  card.set_serial_number(77, ec);
  EXPECT_EQ(ec, errc::bad_command);
  EXPECT_EQ(uint32_t{card.record().SerialNumber}, 1u);  // a copy: the field is unaligned
}

// -------------------------------------------------------- Acquisition ---

TEST_F(HeaderTest, AnAcquisitionDestroyedWhileRunningStopsTheCard) {
  sim::SimulatedCard &sim = Present(2);
  kvqusb::Card card = Configured(sim);
  {
    kvqusb::Acquisition run(card);
    ASSERT_TRUE(run.running());
    EXPECT_TRUE(sim.streaming());
    EXPECT_TRUE(state().Acquiring);
  }
  // Exactly one of each: a count of 0 would mean the destructor left the card streaming, and 2
  // that the run was ended twice.
  EXPECT_EQ(CountCommand(sim, CMD_STOP), 1u);
  EXPECT_EQ(CountCommand(sim, CMD_FINISH), 1u);
  EXPECT_EQ(CountRequests(sim, IOCTL_STREAM_END), 1u);
  EXPECT_FALSE(sim.streaming());
  EXPECT_FALSE(state().Acquiring);
  ExpectInvariants();
}

// The card's and driver's 32-bit counters unwrapped to 64 bits: at least
// what is known to have been counted, nearest to the estimate.
TEST(CountersTest, ThirtyTwoBitCountersUnwrapAgainstTheOwnCount) {
  constexpr uint64_t k32 = uint64_t{1} << 32;
  struct Case {
    // The counter as reported, that is the low 32 bits of the true count.
    uint32_t raw;
    // The floor is a count known to have been reached, and the result never lies below it. The
    // estimate only chooses among the values that remain.
    uint64_t floor, estimate, expected;
  };
  // The possible results are the raw value plus multiples of 2^32. For 705691648 with a floor of
  // 5000658944, one wrap gives 705691648 + 4294967296 = 5000658944, exactly the floor, so it is
  // taken. For raw 5 near 2^32 - 10, the value 2^32 + 5 is 15 away and 5 is far below.
  const Case cases[] = {
      {0, 0, 0, 0},
      {1000, 0, 0, 1000},                             // no wrap: the counter as it is
      {1000, 900, 0, 1000},
      {705691648, 5000658944, 0, 5000658944},  // 4769 buffers of 2^20, the free-running card
      {100, k32 + 50, 0, k32 + 100},                  // wrapped once, just past the floor
      {100, k32 + 200, 0, 2 * k32 + 100},             // the floor rules: never below it
      {0xFFFFFF00u, 0, k32 + 10, 0xFFFFFF00u},        // nearest the estimate, below it
      {5, 0, k32 - 10, k32 + 5},                      // ... or above it
      {7, 0, 3 * k32 + 1000, 3 * k32 + 7},
      {0xFFFFFFFFu, 2 * k32, 2 * k32, 3 * k32 - 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(kvqusb::detail::unwrap32(c.raw, c.floor, c.estimate), c.expected)
        << c.raw << " at least " << c.floor << " near " << c.estimate;
  }
}

// A refused parameter says what the card's generation takes, in the
// thrown Error and through Card::refusal for the error_code forms.
TEST_F(HeaderTest, RefusalsSayWhatTheCardTakes) {
  struct Case {
    int generation;
    kvqusb::Request request;
    errc code;
    std::string detail;
  };
  // Each request breaks one limit, and the detail names the limit with the numbers worked out for
  // that card. For the 40-sample packet, 500000 samples at no more than 7992 packets a second need
  // at least 63 in each, and the next multiple of the frame length 2 is 64. A buffer of 20000
  // samples is within the range but is not a multiple of 512.
  const std::vector<Case> cases = {
      {2, {.sampling_frequency = 44100}, errc::bad_frequency,
       "a V2.x card samples at 6, 12 or 24 MHz, not 44100 Hz (the nearest is 6000000 Hz)"},
      {1, {.sampling_frequency = 600000}, errc::bad_frequency,
       "a V1.x card samples at 1250 Hz to 500 kHz (its 10 MHz clock divided by 20 to 8000), not "
       "600000 Hz (the nearest is 500000 Hz)"},
      {2, {.frame_length = 4}, errc::bad_frame_length,
       "a V2.x card takes frames of 1 or 2 samples, not 4"},
      {1, {.sampling_frequency = 500000, .frame_length = 2, .packet_size = 40, .buffer_length = 4000},
       errc::bad_packet_size,
       "a V1.x card takes packets of 1 to 512 samples, a multiple of the frame length (2), and "
       "for 500000 Hz on a high-speed link (at most 7992 packets a second) at least 64; not 40"},
      {2, {.packet_size = 100}, errc::bad_packet_size,
       "a V2.x card sends packets of the link's largest size, 512 samples, not 100"},
      {1, {.sampling_frequency = 10000, .buffer_length = 100}, errc::bad_buffer_length,
       "a V1.x card takes buffers of 1 to 65536 samples that hold whole packets (of 11 samples), "
       "not 100"},
      {2, {.buffer_length = 20000}, errc::bad_buffer_length,
       "a V2.x card takes buffers of 16384 to 2097152 samples that hold whole packets (of 512 "
       "samples), not 20000"},
      {2, {.sampling_frequency = 24e6}, errc::stream_too_big,
       "a V2.x card streams at most 12582912 samples/s, and 24000000 Hz with a frame of 1 would "
       "stream 24000000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.detail);
    // Each case gets a fresh start with a card of its own generation, and the two globals are then
    // set again so that the exports use the library and platform of this case.
    Restart();
    testing::current_library = lib_.get();
    testing::current_platform = platform_.get();
    Present(c.generation);
    kvqusb::Card card = kvqusb::Card::open();
    std::error_code ec;
    card.configure(c.request, ec);
    EXPECT_EQ(ec, c.code);
    // The error_code form leaves the explanation with the Card, so it is asked for here, before
    // the same request is made again in the throwing form.
    EXPECT_EQ(card.refusal(ec), c.detail);
    try {
      card.configure(c.request);
      ADD_FAILURE() << "no refusal";
    } catch (const kvqusb::Error &e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.detail(), c.detail);
      std::string expected = ec.message() + " " + c.detail;
      // The index is the first letter after the joining space. A plain 'A' is enough because each
      // detail in the table begins with "a".
      expected[ec.message().size() + 1] = 'A';
      EXPECT_EQ(e.what(), expected);
    }
  }
  // Anything else has nothing to add.
  EXPECT_EQ(kvqusb::refusal_detail(errc::io_error, CardRecord{}), "");
}

// configure sends the frequency that lands the card on its rate nearest
// the request, per channel when asked so, and says how far that is.
TEST_F(HeaderTest, ConfigureTakesTheNearestRate) {
  struct Case {
    int generation;
    kvqusb::Request request;
    // The clock rate reached, the clock rate the request amounts to, and the rate each channel
    // gets. The last two differ where channels share the clock or the half-rate flag is set.
    double achieved, requested, channel;
  };
  // The first generation rounds its divider: 10 MHz / 48000 is 208.33, so 208 is used and gives
  // 48076.9 Hz. There, 24000 Hz for each of two channels asks for 48000 Hz in total. A V2 card
  // with a frame of two needs only 6 MHz for 6 MHz per channel, while half rate needs a 12 MHz
  // clock for the same.
  const std::vector<Case> cases = {
      {1, {.sampling_frequency = 333333}, 1e7 / 30, 333333, 1e7 / 30},
      {1, {.sampling_frequency = 48000}, 1e7 / 208, 48000, 1e7 / 208},
      {1, {.sampling_frequency = 192000}, 1e7 / 52, 192000, 1e7 / 52},
      {1, {.frame_length = 2, .channel_rate = 24000}, 1e7 / 208, 48000, 1e7 / 416},
      {2, {.frame_length = 2, .channel_rate = 6e6}, 6e6, 6e6, 6e6},
      {2, {.stream_flags = kvqusb::kStreamFlagHalfRate, .channel_rate = 6e6}, 12e6, 12e6, 6e6},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.requested);
    Restart();
    testing::current_library = lib_.get();
    testing::current_platform = platform_.get();
    Present(c.generation);
    kvqusb::Card card = kvqusb::Card::open();
    const kvqusb::Parameters p = card.configure(c.request);
    EXPECT_DOUBLE_EQ(p.actual_frequency, c.achieved);
    EXPECT_DOUBLE_EQ(p.requested_rate, c.requested);
    EXPECT_DOUBLE_EQ(p.channel_rate(), c.channel);
    EXPECT_DOUBLE_EQ(p.rate_deviation(), (c.achieved - c.requested) / c.requested);
    // The threshold is 0.01 %. 48000 Hz comes out 0.16 % too high and counts as deviating; 333333
    // Hz is off by about a millionth and does not.
    EXPECT_EQ(p.rate_deviates(), std::fabs(p.rate_deviation()) > 1e-4);
    EXPECT_EQ(card.parameters().requested_rate, p.requested_rate);
  }
  // 333333 Hz is within 0.001 %; 48000 Hz is not, and exact_rate refuses it.
  Restart();
  testing::current_library = lib_.get();
  testing::current_platform = platform_.get();
  Present(1);
  kvqusb::Card card = kvqusb::Card::open();
  EXPECT_LT(std::fabs(card.configure({.sampling_frequency = 333333, .exact_rate = true})
                          .rate_deviation()),
            1e-5);
  std::error_code ec;
  // The same request without exact_rate is accepted in the table above, so the flag alone causes
  // this refusal.
  card.configure({.sampling_frequency = 48000, .exact_rate = true}, ec);
  EXPECT_EQ(ec, errc::bad_frequency);
  EXPECT_EQ(card.refusal(ec),
            "the card cannot sample at exactly 48000 Hz: its nearest rate is 48076.92307692308 Hz "
            "(+0.16 %), more than the 0.01 % an exact rate allows");
  // The two rates are alternative ways to ask, and a request that gives both is refused as a bad
  // parameter.
  card.configure({.sampling_frequency = 48000, .channel_rate = 24000}, ec);
  EXPECT_EQ(ec, errc::bad_parameter);
}

// The EEPROM calibration layout: what fits round-trips within float32
// (float16 offsets for four channels); anything else in the area is no
// calibration, and a card whose area holds something else is left alone.
TEST(CalibrationTest, TheEepromLayoutRoundTripsAndIsNeverAssumed) {
  using kvqusb::Calibration;
  // One, three and four channels, with a unit of up to three bytes: the degree sign takes two
  // bytes in UTF-8 and the C one more.
  const std::vector<Calibration> fits = {
      {"V", {{0.000305, -0.01}}},
      {"mA", {{1e-3, 0.5}, {2e-3, -0.25}, {3e-3, 0}}},
      {"\xc2\xb0" "C", {{1e-3, 0.5}, {1e-3, 0.5}, {1e-3, -3}, {2e-3, 100}}},
  };
  for (const Calibration &c : fits) {
    std::string why;
    const auto area = kvqusb::area_from_calibration(c, &why);
    ASSERT_TRUE(area) << why;
    const auto back = kvqusb::calibration_from_area(*area);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->unit, c.unit);
    ASSERT_EQ(back->channels.size(), c.channels.size());
    for (size_t i = 0; i < c.channels.size(); ++i) {
      // The tolerance is relative and matches what storing a float32 loses, about 6 parts in 10^8.
      EXPECT_NEAR(back->channels[i].scale, c.channels[i].scale, 1e-7 * c.channels[i].scale);
      // With four channels the offsets are stored as float16, which loses up to about 5 parts in
      // 10^4, hence the wider tolerance. An offset of 0 has a tolerance of 0 and must come back
      // exactly.
      EXPECT_NEAR(back->channels[i].offset, c.channels[i].offset,
                  (c.channels.size() == 4 ? 1e-3 : 1e-7) * std::fabs(c.channels[i].offset));
    }
    // A value is the sample times the scale plus the offset. The expectation uses the scale and
    // offset read back, since these may already be rounded.
    EXPECT_EQ(back->value(0, 1000), 1000 * back->channels[0].scale + back->channels[0].offset);
    kvqusb::CalibrationArea broken = *area;
    // Flipping a single bit must be enough for the area to be refused.
    broken[8] ^= 1;
    EXPECT_FALSE(kvqusb::calibration_from_area(broken)) << "a bad checksum read as a calibration";
  }
  // In order: no unit, a unit of four letters, no channel, a scale of 0, five channels, and an
  // offset of 1e6 with four channels, where float16 reaches only 65504.
  const std::vector<Calibration> refused = {
      {"", {{1, 0}}}, {"volt", {{1, 0}}}, {"V", {}}, {"V", {{0, 0}}},
      {"V", {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}}}, {"V", {{1, 1e6}, {1, 0}, {1, 0}, {1, 0}}},
  };
  for (const Calibration &c : refused) {
    EXPECT_FALSE(kvqusb::area_from_calibration(c, nullptr)) << c.unit;
  }
  kvqusb::CalibrationArea text{};
  // Text followed by zeros stands for an area used for something else. It is no calibration, and
  // it is not blank either: blank here is an area filled with 0xFF.
  std::memcpy(text.data(), "KVQ-01", 6);
  kvqusb::CalibrationArea blank;
  blank.fill(0xFF);
  for (const auto &area : {text, blank}) EXPECT_FALSE(kvqusb::calibration_from_area(area));
  EXPECT_TRUE(kvqusb::area_is_blank(blank));
  EXPECT_FALSE(kvqusb::area_is_blank(text));
}

TEST_F(HeaderTest, CalibrationIsStoredOnlyOverABlankOrACalibration) {
  Present(1);
  kvqusb::Card card = kvqusb::Card::open();
  // Both numbers are exact in binary floating point, so the calibration read back can be compared
  // for equality, without a tolerance.
  const kvqusb::Calibration volts{"V", {{0.5, 1}}};
  card.write_calibration(volts);
  EXPECT_EQ(card.read_calibration(), (kvqusb::Calibration{"V", {{0.5, 1}}}));
  kvqusb::EepromArea other{};
  std::memcpy(other.data(), "KVQ-01", 6);
  card.write_eeprom(other);
  std::error_code ec;
  // The false withholds permission to replace foreign contents; the call must then fail and leave
  // the area as it was. The same call with true, further down, replaces it.
  card.write_calibration(volts, false, ec);
  EXPECT_EQ(ec, errc::bad_parameter);
  EXPECT_EQ(card.read_eeprom(), other) << "an area holding something else was overwritten";
  EXPECT_EQ(card.read_calibration(), std::nullopt);
  card.write_calibration(volts, true);
  EXPECT_TRUE(card.read_calibration());
}

TEST_F(HeaderTest, BuffersComeInOrderAndStopGivesTheCounters) {
  sim::SimulatedCard &sim = Present(2);
  kvqusb::Card card = Configured(sim, {.buffer_length = 16384});
  kvqusb::SampleBuffer buffer(card.parameters());
  kvqusb::Acquisition run(card);
  // Runs through all three buffers without a reset, so a sample lost or repeated between two
  // fetches fails as well as one inside a buffer.
  uint16_t expected = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(run.next(buffer), Fetch::filled);
    for (int16_t sample : buffer.samples()) {
      // Samples are signed but the counter is not: a count of 32768 arrives as -32768, and the
      // cast turns it back.
      ASSERT_EQ(static_cast<uint16_t>(sample), expected);
      ++expected;
    }
  }
  const kvqusb::Counters counters = run.stop();
  EXPECT_FALSE(run.running());
  // The card sends whole transfers: what was read, perhaps with part of the
  // next buffer, and the driver received what it sent.
  EXPECT_GE(counters.card_count1, 3u * 16384);
  EXPECT_EQ(counters.driver_count1, counters.card_count1);
  EXPECT_EQ(counters.card_count2, 0u);
  EXPECT_EQ(counters.driver_count2, 0u);
  EXPECT_EQ(run.buffers_fetched(), 3u);
  EXPECT_EQ(run.samples_fetched(), 3u * 16384);
  EXPECT_EQ(counters.driver_received, counters.driver_count1);
  EXPECT_EQ(counters.card_sent, counters.driver_received);
  EXPECT_EQ(counters.lost(), 0u);

  // Stopped once: a second stop, the fetches and the destructor ask nothing.
  sim.ClearLog();
  std::error_code ec;
  run.stop(ec);
  EXPECT_EQ(ec, errc::transfer_not_started);
  EXPECT_EQ(run.next(buffer, ec), Fetch::failed);
  EXPECT_EQ(ec, errc::transfer_not_started);
  EXPECT_THROW(run.newest(buffer), kvqusb::Error);
  run = kvqusb::Acquisition();
  EXPECT_TRUE(sim.requests().empty());
}

TEST_F(HeaderTest, NewestSkipsToTheLatestBuffer) {
  sim::SimulatedCard &sim = Present(2);
  kvqusb::Card card = Configured(sim, {.buffer_length = 16384});
  kvqusb::SampleBuffer buffer(card.parameters());
  kvqusb::Acquisition run(card);
  ASSERT_EQ(run.newest(buffer), Fetch::filled);
  // The driver is asked once for its last buffer. If the header drained the older buffers to get
  // there, IOCTL_READ_BUFFER requests would appear in the log.
  EXPECT_EQ(CountRequests(sim, IOCTL_READ_LAST_BUFFER), 1u);
  EXPECT_EQ(CountRequests(sim, IOCTL_READ_BUFFER), 0u);
}

struct DriverErrorCase {
  const char *name;
  // Chooses newest() over next(), because the two treat an overwritten buffer differently.
  bool newest;
  // What the simulated driver answers to the read request; the header must turn it into the
  // outcome and code below.
  uint32_t error;
  Fetch fetch;
  std::error_code code;  // cleared for the outcomes that are no error
  bool still_running;
};

class HeaderDriverErrors : public HeaderTest,
                           public ::testing::WithParamInterface<DriverErrorCase> {};

TEST_P(HeaderDriverErrors, NotReadyAndOverwriteLeaveTheRunGoingAFatalOneEndsIt) {
  const DriverErrorCase &c = GetParam();
  sim::SimulatedCard &sim = Present(2);
  kvqusb::Card card = Configured(sim, {.buffer_length = 16384});
  kvqusb::SampleBuffer buffer(card.parameters());
  kvqusb::Acquisition run(card);
  // Set after the start, so that the run is already going when the read request fails.
  sim.FailRequest(c.newest ? IOCTL_READ_LAST_BUFFER : IOCTL_READ_BUFFER, c.error);

  std::error_code ec;
  const Fetch fetch = c.newest ? run.newest(buffer, ec) : run.next(buffer, ec);
  EXPECT_EQ(fetch, c.fetch);
  // For not-ready and overwritten the expected code is an empty one: these are outcomes of a
  // fetch, and a caller that tests ec must not take them for errors.
  EXPECT_EQ(ec, c.code);
  EXPECT_EQ(run.running(), c.still_running);
  if (c.still_running) {
    EXPECT_EQ(run.next(buffer), Fetch::filled);  // and the next one comes
  } else {
    // The library ended it; the destructor must not stop again.
    sim.ClearLog();
    run = kvqusb::Acquisition();
    EXPECT_EQ(CountCommand(sim, CMD_STOP), 0u);
  }
}

// The same driver answer, ResBufferOverwritten, gives two results. After next() it only reports
// lost data and the run goes on; after newest() it counts as fatal, is reported as card_removed
// and ends the run.
INSTANTIATE_TEST_SUITE_P(
    Codes, HeaderDriverErrors,
    ::testing::Values(
        DriverErrorCase{"NextNotReady", false, ResBufferNotReady, Fetch::not_ready, {}, true},
        DriverErrorCase{"NewestNotReady", true, ResBufferNotReady, Fetch::not_ready, {},
                        true},
        DriverErrorCase{"NextOverwritten", false, ResBufferOverwritten, Fetch::overwritten,
                        {}, true},
        DriverErrorCase{"NewestOverwrittenIsFatal", true, ResBufferOverwritten, Fetch::failed,
                        errc::card_removed, false},
        DriverErrorCase{"NextFatal", false, kErrorGenFailure, Fetch::failed, errc::card_removed,
                        false}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(HeaderTest, ThrowingFetchReportsNotReadyAsAnOutcomeAndFailuresAsErrors) {
  sim::SimulatedCard &sim = Present(2);
  kvqusb::Card card = Configured(sim, {.buffer_length = 16384});
  kvqusb::SampleBuffer buffer(card.parameters());
  kvqusb::Acquisition run(card);
  sim.FailRequest(IOCTL_READ_BUFFER, ResBufferNotReady);
  // A buffer that is not there yet comes back as a return value even in the throwing form, so a
  // polling loop needs no catch.
  EXPECT_EQ(run.next(buffer), Fetch::not_ready);
  sim.FailRequest(IOCTL_READ_BUFFER, kErrorGenFailure);
  try {
    run.next(buffer);
    ADD_FAILURE() << "no throw";
  } catch (const kvqusb::Error &e) {
    EXPECT_EQ(e.code(), errc::card_removed);
  }
  EXPECT_FALSE(run.running());
}

TEST_F(HeaderTest, AShortTransferIsAnErrorButTheRunGoesOn) {
  sim::SimulatedCard &sim = Present(2);
  kvqusb::Card card = Configured(sim, {.buffer_length = 16384});
  kvqusb::SampleBuffer buffer(card.parameters());
  kvqusb::Acquisition run(card);
  // A buffer of 16384 two-byte samples is 32768 bytes; the reply is cut to 32766, so exactly one
  // sample is missing.
  sim.ShortenReply(IOCTL_READ_BUFFER, 2 * 16384 - 2);
  std::error_code ec;
  EXPECT_EQ(run.next(buffer, ec), Fetch::failed);
  EXPECT_EQ(ec, errc::unknown_code);
  EXPECT_TRUE(run.running());
}

TEST_F(HeaderTest, ABufferTooSmallIsRefusedBeforeTheDriverWritesPastIt) {
  sim::SimulatedCard &sim = Present(2);
  kvqusb::Card card = Configured(sim, {.buffer_length = 16384});
  // One sample fewer than the configured buffer length, the tightest case that has to be refused.
  kvqusb::SampleBuffer small(16383);
  kvqusb::Acquisition run(card);
  // Cleared after the start, so that the empty log below speaks only of the two refused fetches.
  sim.ClearLog();
  std::error_code ec;
  EXPECT_EQ(run.next(small, ec), Fetch::failed);
  EXPECT_EQ(ec, errc::bad_parameter);
  EXPECT_EQ(run.newest(std::span<int16_t>(), ec), Fetch::failed);
  EXPECT_EQ(ec, errc::bad_parameter);
  EXPECT_TRUE(sim.requests().empty());
  EXPECT_TRUE(run.running());
}

TEST_F(HeaderTest, ASecondAcquisitionIsRefusedAndLeavesTheFirstRunning) {
  sim::SimulatedCard &sim = Present(2);
  kvqusb::Card card = Configured(sim, {.buffer_length = 16384});
  kvqusb::SampleBuffer buffer(card.parameters());
  kvqusb::Acquisition first(card);
  {
    // The refused acquisition lives in a scope of its own, so its destructor has run before the
    // checks that follow. It must not stop the card, because the run belongs to the first one.
    std::error_code ec;
    kvqusb::Acquisition second(card, ec);
    EXPECT_EQ(ec, errc::transfer_started);
    EXPECT_FALSE(second.running());
    EXPECT_THROW(kvqusb::Acquisition third(card), kvqusb::Error);
  }
  EXPECT_EQ(CountCommand(sim, CMD_STOP), 0u);
  EXPECT_TRUE(sim.streaming());
  EXPECT_EQ(first.next(buffer), Fetch::filled);
}

TEST_F(HeaderTest, AStartThatFailsAtItsLastStepLeavesNothingRunning) {
  sim::SimulatedCard &sim = Present(2);
  kvqusb::Card card = Configured(sim);
  // The start command is the second command written (after the prepare).
  sim.FailRequest(IOCTL_WRITE_COMMAND, kErrorGenFailure, 1, 1);
  std::error_code ec;
  kvqusb::Acquisition run(card, ec);
  // Only the presence of an error is checked here; the point is that a start broken off halfway is
  // undone, both in the Acquisition and in the library's state.
  EXPECT_TRUE(ec);
  EXPECT_FALSE(run.running());
  EXPECT_FALSE(state().Acquiring);
  // So the next start is not refused with transfer_started.
  kvqusb::Acquisition again(card);
  EXPECT_TRUE(again.running());
}

TEST_F(HeaderTest, AMovedAcquisitionStopsOnceWhereItWent) {
  sim::SimulatedCard &sim = Present(2);
  kvqusb::Card card = Configured(sim, {.buffer_length = 16384});
  kvqusb::SampleBuffer buffer(card.parameters());
  {
    kvqusb::Acquisition first(card);
    kvqusb::Acquisition second(std::move(first));
    EXPECT_FALSE(first.running());  // NOLINT(bugprone-use-after-move)
    std::error_code ec;
    // A stop through the moved-from object gets the answer for a run that never started and sends
    // nothing to the card.
    first.stop(ec);
    EXPECT_EQ(ec, errc::transfer_not_started);
    EXPECT_EQ(CountCommand(sim, CMD_STOP), 0u);
    EXPECT_EQ(second.next(buffer), Fetch::filled);
  }
  // Both destructors have run by now, yet only one stop was sent, by the object that owned the run
  // last.
  EXPECT_EQ(CountCommand(sim, CMD_STOP), 1u);

  // Assigning over a running acquisition stops it first.
  kvqusb::Acquisition running(card);
  running = kvqusb::Acquisition();
  // The log was not cleared in between, so this is the stop from the scope above plus the one
  // caused by the assignment.
  EXPECT_EQ(CountCommand(sim, CMD_STOP), 2u);
  EXPECT_FALSE(state().Acquiring);
}

TEST_F(HeaderTest, TheDataPortServesDuringAnAcquisitionTheRegistersDoNot) {
  sim::SimulatedCard &sim = Present(2);
  kvqusb::Card card = Configured(sim);
  kvqusb::Acquisition run(card);
  card.write_port(0x33);
  EXPECT_EQ(sim.data_port(), 0x33);
  std::error_code ec;
  // Reading a register is refused while the stream runs, but the refusal concerns this call alone
  // and the acquisition goes on.
  card.read_register(0x10, ec);
  EXPECT_EQ(ec, errc::transfer_started);
  EXPECT_TRUE(run.running());
}

// ------------------------------------------------------- SampleBuffer ---

TEST_F(HeaderTest, SampleBuffersAreFreedOnEveryPath) {
  EXPECT_EQ(LiveBlocks(), 0u);
  {
    kvqusb::SampleBuffer a(1000);
    EXPECT_EQ(LiveBlocks(), 1u);
    kvqusb::SampleBuffer b(std::move(a));
    // Moving hands over the block without allocating a second one, so the count stays at 1.
    EXPECT_EQ(LiveBlocks(), 1u);
    EXPECT_EQ(a.data(), nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(b.size(), 1000u);
    kvqusb::SampleBuffer c(500);
    EXPECT_EQ(LiveBlocks(), 2u);
    c = std::move(b);  // c's own block goes
    EXPECT_EQ(LiveBlocks(), 1u);
    EXPECT_EQ(c.size(), 1000u);
  }
  EXPECT_EQ(LiveBlocks(), 0u);

  // A count the allocator cannot take allocates nothing.
  std::error_code ec;
  // One sample over the limit, with a frame length of 1. Here the error_code form leaves a null
  // buffer, and its destructor then has nothing to free.
  kvqusb::SampleBuffer too_big(kvqusb::SampleBuffer::kMaxSamples + 1, 1, ec);
  EXPECT_EQ(ec, errc::bad_parameter);
  EXPECT_EQ(too_big.data(), nullptr);
  // The size is fine; the frame length of 0 is what gets refused.
  EXPECT_THROW(kvqusb::SampleBuffer(16, 0), kvqusb::Error);
  EXPECT_EQ(LiveBlocks(), 0u);

  // A buffer the throwing form could not give is no block either.
  try {
    // When a constructor throws, the object's destructor does not run, so a block allocated before
    // the throw would stay behind and show in the count below.
    kvqusb::SampleBuffer none(kvqusb::SampleBuffer::kMaxSamples + 1);
    ADD_FAILURE() << "no throw";
  } catch (const kvqusb::Error &e) {
    EXPECT_EQ(e.code(), errc::bad_parameter);
  }
  EXPECT_EQ(LiveBlocks(), 0u);
}

TEST_F(HeaderTest, ABufferOutlivingItsAcquisitionIsStillFreed) {
  sim::SimulatedCard &sim = Present(2);
  kvqusb::Card card = Configured(sim, {.buffer_length = 16384});
  {
    kvqusb::SampleBuffer buffer(card.parameters());
    {
      kvqusb::Acquisition run(card);
      EXPECT_EQ(run.next(buffer), Fetch::filled);
    }
    // The block belongs to the buffer and not to the run: it is still there after the acquisition
    // has ended, and goes with the buffer's own scope.
    EXPECT_EQ(LiveBlocks(), 1u);
  }
  EXPECT_EQ(LiveBlocks(), 0u);
}

TEST_F(HeaderTest, FramesAndChannelsViewTheInterleavedSamples) {
  kvqusb::SampleBuffer buffer(10, 3);  // three whole frames and one sample more
  for (size_t i = 0; i < buffer.size(); ++i) buffer.samples()[i] = static_cast<int16_t>(i);
  EXPECT_EQ(buffer.samples().size(), 10u);
  EXPECT_EQ(buffer.frames(), 3u);

  const auto frame = buffer.frame(2);
  // Frame 2 starts at sample 2 * 3 = 6.
  EXPECT_EQ(std::vector<int16_t>(frame.begin(), frame.end()), (std::vector<int16_t>{6, 7, 8}));
  // Frame 3 would need samples 9 to 11, and only 9 exists, so the result is empty and not a
  // shortened frame.
  EXPECT_TRUE(buffer.frame(3).empty());

  const kvqusb::ChannelView middle = buffer.channel(1);
  EXPECT_EQ(middle.size(), 3u);
  // Channel 1 takes each third sample from index 1 on: 1, 4 and 7. The leftover sample 9 belongs
  // to no frame and is in no channel.
  EXPECT_EQ(std::vector<int16_t>(middle.begin(), middle.end()), (std::vector<int16_t>{1, 4, 7}));
  EXPECT_EQ(middle.end() - middle.begin(), 3);
  EXPECT_EQ(*std::max_element(middle.begin(), middle.end()), 7);
  EXPECT_TRUE(buffer.channel(3).empty());

  // The views write through to the buffer.
  middle[2] = -1;
  // Element 2 of channel 1 is sample 1 + 2 * 3 = 7 of the buffer.
  EXPECT_EQ(buffer.samples()[7], -1);
}

TEST_F(HeaderTest, ChannelsOfAStereoRecordingSplitTheCounter) {
  sim::SimulatedCard &sim = Present(2);
  kvqusb::Card card = Configured(sim, {.frame_length = 2, .buffer_length = 16384});
  kvqusb::SampleBuffer buffer(card.parameters());
  ASSERT_EQ(buffer.frame_length(), 2);
  kvqusb::Acquisition run(card);
  ASSERT_EQ(run.next(buffer), Fetch::filled);
  const kvqusb::ChannelView right = buffer.channel(1);
  ASSERT_EQ(right.size(), 8192u);
  for (size_t i = 0; i < right.size(); ++i) {
    // The card counts through both channels in turn, so the second one holds the odd numbers:
    // element 0 is 1 and the last, element 8191, is 16383.
    ASSERT_EQ(static_cast<uint16_t>(right[i]), static_cast<uint16_t>(2 * i + 1)) << i;
  }
}

}  // namespace
}  // namespace kvq
