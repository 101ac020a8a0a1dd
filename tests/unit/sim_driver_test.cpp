// The simulated card's driver side: enumeration, opening, the fixed-size
// requests and the faults a test can inject, driven through the platform's
// device calls the way the library makes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/build_constants.h"
#include "protocol/driver_interface.h"
#include "protocol/firmware_protocol.h"
#include "sim/card_device.h"
#include "support/sim_fixture.h"

namespace kvq::testing {
namespace {

class SimDriverTest : public SimCardTest {
 protected:
  // Walks the interfaces by rising index until the platform reports no more, then closes the set.
  // The last error is left for the caller to examine, so nothing that could replace it should be
  // added after the loop.
  std::vector<std::string> Enumerate() {
    DeviceSet set = platform_->OpenDeviceSet(CardInterfaceClass);
    std::vector<std::string> paths;
    DeviceInterface iface;
    for (uint32_t i = 0; platform_->EnumDeviceInterface(set, CardInterfaceClass, i, &iface); ++i) {
      std::string path;
      if (platform_->GetDeviceInterfacePath(set, iface, &path)) paths.push_back(path);
    }
    platform_->CloseDeviceSet(set);
    return paths;
  }

  Handle Open(const std::string &path) {
    return platform_->CreateFile(path.c_str(), kFileAttributeNormal);
  }

  // The same eight bytes serve as input and output: what the caller put in words is sent, then
  // overwritten by the answer. The result is the error code, 0 on success.
  uint32_t GetInfo(uint32_t words[2], uint32_t *returned = nullptr) {
    return Control(0, IOCTL_GET_INFO, words, 8, words, 8, returned);
  }
};

TEST_F(SimDriverTest, PresentsCardsUnderTheInterfaceClassWithTheirMatchString) {
  sim::SimulatedCard &first = AddCard(1);
  sim::SimulatedCard &second = AddCard(2);
  sim::SimulatedCard &named = AddCard(sim::CardSettings{}, "\\\\?\\usb#vid_fff0&pid_00f3#7");
  bus_->AddInterface({"sim:9:vid_1234&pid_0001"});

  EXPECT_EQ(first.path(), std::string("sim:0:") + kMatchFirstGeneration);
  EXPECT_EQ(second.path(), std::string("sim:1:") + kMatchSecondGeneration);
  // Interfaces are listed in the order they were added, including the one with a foreign product
  // number: the class alone decides what is enumerated, and telling cards apart is left to the
  // match string.
  EXPECT_EQ(Enumerate(), (std::vector<std::string>{first.path(), second.path(), named.path(),
                                                   "sim:9:vid_1234&pid_0001"}));
  EXPECT_EQ(platform_->LastError(), kErrorNoMoreItems);

  // Another class sees none of them.
  InterfaceClass other = CardInterfaceClass;
  // Flipping one bit is enough to make a different class.
  other.data1 ^= 1;
  DeviceSet set = platform_->OpenDeviceSet(other);
  DeviceInterface iface;
  EXPECT_FALSE(platform_->EnumDeviceInterface(set, other, 0, &iface));
  platform_->CloseDeviceSet(set);
}

TEST_F(SimDriverTest, OpensTheDevicePathAndItsThreePipesOnly) {
  sim::SimulatedCard &card = AddCard(2);
  Handle device = Open(card.path());
  EXPECT_NE(device, nullptr);
  ASSERT_TRUE(OpenPipes(card));
  // The device path counts as a handle of its own beside the three pipes.
  EXPECT_EQ(card.open_handles(), 4);

  // Pipe names must match exactly: an unknown number, lower case, a missing backslash and a
  // trailing component are each refused as a file that does not exist.
  for (const std::string suffix : {"\\PIPE03", "\\pipe00", "PIPE00", "\\PIPE00\\x"}) {
    EXPECT_EQ(Open(card.path() + suffix), nullptr) << suffix;
    EXPECT_EQ(platform_->LastError(), kErrorFileNotFound) << suffix;
  }
  EXPECT_EQ(Open("sim:7:vid_fff0&pid_00f3\\PIPE00"), nullptr);

  // Requests belong on their pipe; the device path itself takes none.
  uint32_t words[2] = {};
  // The first two codes are valid but sent to the wrong pipe, the third is unknown; the driver
  // gives the same error for both kinds.
  EXPECT_EQ(Control(2, IOCTL_GET_INFO, words, 8, words, 8), kErrorInvalidFunction);
  EXPECT_EQ(Control(0, IOCTL_READ_REPLY, nullptr, 0, words, 8), kErrorInvalidFunction);
  EXPECT_EQ(Control(1, 0x222000, nullptr, 0, nullptr, 0), kErrorInvalidFunction);
  uint32_t returned = 0;
  EXPECT_FALSE(platform_->DeviceIoControl(device, IOCTL_GET_INFO, words, 8, words, 8, &returned));

  platform_->CloseHandle(device);
  ClosePipes();
  EXPECT_EQ(card.open_handles(), 0);
}

TEST_F(SimDriverTest, InfoQueryAnswersDriverVersionAndLinkSpeed) {
  sim::CardSettings full_speed;
  full_speed.high_speed = false;
  for (bool high : {true, false}) {
    SCOPED_TRACE(high);
    // The helpers work on one set of pipes, so the previous round's must be closed before this
    // round's card is opened.
    ClosePipes();
    sim::SimulatedCard &card = high ? AddCard(2) : AddCard(full_speed);
    ASSERT_TRUE(OpenPipes(card));
    uint32_t words[2] = {};
    uint32_t returned = 0;
    ASSERT_EQ(GetInfo(words, &returned), 0u);
    EXPECT_EQ(returned, 8u);
    EXPECT_EQ(words[0], sim::kDriverVersion);
    EXPECT_EQ(words[1], high ? 1u : 0u);

    // Chosen words replace both answers on either card. 256 has a zero low byte, so it also shows
    // that the speed word is passed whole and not reduced to 0 or 1.
    card.SetInfoWords(0x01020304, 256);
    ASSERT_EQ(GetInfo(words), 0u);
    EXPECT_EQ(words[0], 0x01020304u);
    EXPECT_EQ(words[1], 256u);
  }
  uint32_t words[4] = {};
  // Both sizes must be exactly 8: an output buffer that is larger than needed is refused just like
  // a short or absent input.
  EXPECT_EQ(Control(0, IOCTL_GET_INFO, words, 4, words, 8), kErrorInvalidParameter);
  EXPECT_EQ(Control(0, IOCTL_GET_INFO, words, 8, words, 16), kErrorInvalidParameter);
  EXPECT_EQ(Control(0, IOCTL_GET_INFO, nullptr, 0, words, 8), kErrorInvalidParameter);
}

TEST_F(SimDriverTest, FailRequestSkipsThenFailsTheChosenNumberOfTimes) {
  sim::SimulatedCard &card = AddCard(2);
  ASSERT_TRUE(OpenPipes(card));
  // Over five calls the first is skipped, the second and third fail, and the rest succeed because
  // the fault is used up.
  card.FailRequest(IOCTL_GET_INFO, kErrorGenFailure, /*times=*/2, /*skip=*/1);
  uint32_t words[2] = {};
  std::vector<uint32_t> results;
  for (int i = 0; i < 5; ++i) results.push_back(GetInfo(words));
  EXPECT_EQ(results, (std::vector<uint32_t>{0, kErrorGenFailure, kErrorGenFailure, 0, 0}));

  // Other codes are untouched; kAnyRequest matches every request, for ever.
  card.FailRequest(IOCTL_READ_REPLY, kErrorInvalidHandle);
  EXPECT_EQ(Write({PacketMarker, CMD_FINISH}), 0u);
  uint8_t reply[64];
  EXPECT_EQ(Control(1, IOCTL_READ_REPLY, nullptr, 0, reply, 64), kErrorInvalidHandle);
  EXPECT_EQ(Control(1, IOCTL_READ_REPLY, nullptr, 0, reply, 64), 0u) << "the reply waited";

  card.FailRequest(sim::SimulatedCard::kAnyRequest, 1234, -1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(GetInfo(words), 1234u);
  EXPECT_EQ(Write({PacketMarker, CMD_FINISH}), 1234u);
  // Two finish commands were written but only the first arrived; the one that met the fault is
  // missing from the list.
  EXPECT_EQ(card.commands().size(), 1u) << "a failed write never reached the firmware";
}

TEST_F(SimDriverTest, FailOpenMakesTheChosenPipeFail) {
  sim::SimulatedCard &card = AddCard(2);
  // Skipped and failed opens are counted for this pipe: the first succeeds, the second fails, the
  // third succeeds again.
  card.FailOpen("PIPE01", kErrorGenFailure, 1, /*skip=*/1);
  Handle first = Open(card.path() + "\\PIPE01");
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(Open(card.path() + "\\PIPE01"), nullptr);
  EXPECT_EQ(platform_->LastError(), kErrorGenFailure);
  Handle third = Open(card.path() + "\\PIPE01");
  EXPECT_NE(third, nullptr);
  EXPECT_NE(Open(card.path() + "\\PIPE00"), nullptr) << "other pipes open";

  card.FailOpen("", kErrorInvalidParameter, 1);
  EXPECT_EQ(Open(card.path()), nullptr);
  EXPECT_EQ(platform_->LastError(), kErrorInvalidParameter);
  // The handles are the two on PIPE01 and one on PIPE00; a failed open adds none.
  EXPECT_EQ(card.open_handles(), 3);

  // One count is shared by all paths, so a pipe and the device path use up the two failures
  // between them and the third open succeeds.
  card.FailOpen("*", kErrorGenFailure, 2);
  EXPECT_EQ(Open(card.path() + "\\PIPE02"), nullptr);
  EXPECT_EQ(Open(card.path()), nullptr);
  EXPECT_NE(Open(card.path() + "\\PIPE02"), nullptr);
  EXPECT_EQ(card.open_handles(), 4);
}

TEST_F(SimDriverTest, ShortenReplyCutsTheReplyOrTheCount) {
  sim::SimulatedCard &card = AddCard(2);
  ASSERT_TRUE(OpenPipes(card));
  card.ShortenReply(IOCTL_GET_INFO, 4);
  // Distinct start values show which words were written: with a limit of 4 bytes the first is
  // replaced and the second must survive.
  uint32_t words[2] = {0xAAAAAAAA, 0xBBBBBBBB};
  uint32_t returned = 0;
  EXPECT_EQ(GetInfo(words, &returned), 0u);
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(words[1], 0xBBBBBBBBu) << "bytes beyond the short count are not written";
  EXPECT_EQ(GetInfo(words, &returned), 0u);
  EXPECT_EQ(returned, 8u) << "once";

  // A reply cut to one byte is used up: the next read finds nothing.
  card.ShortenReply(IOCTL_READ_REPLY, 1);
  // The bytes cut off are lost, not kept for later, so a caller cannot fetch the rest of a short
  // reply with a second read.
  std::vector<uint8_t> reply = Exchange({PacketMarker, CMD_CARD_INFO});
  EXPECT_EQ(reply, (std::vector<uint8_t>{0}));
  uint8_t buffer[64];
  EXPECT_EQ(Control(1, IOCTL_READ_REPLY, nullptr, 0, buffer, 64), kErrorIoDevice);

  // A successful read of zero bytes is possible too, so success alone does not mean a status byte
  // arrived.
  card.ShortenReply(IOCTL_READ_REPLY, 0);
  EXPECT_TRUE(Exchange({PacketMarker, CMD_FINISH}).empty());
}

TEST_F(SimDriverTest, UnplugKillsOpenHandlesAndReplugPresentsTheCardAgain) {
  sim::SimulatedCard &card = AddCard(2);
  ASSERT_TRUE(OpenPipes(card));
  // The driver's stream is set up before the card is told to start, so the unplug hits a stream
  // running on both sides.
  ASSERT_EQ(BeginStream(16384), 0u);
  ASSERT_EQ(Write({PacketMarker, CMD_START_STREAM}), 0u);
  EXPECT_TRUE(card.streaming());

  card.Unplug();
  EXPECT_TRUE(Enumerate().empty());
  uint32_t words[2];
  // The error depends on the path taken: a handle that was already open reports a missing device,
  // while a new open finds no such file.
  EXPECT_EQ(GetInfo(words), kErrorDeviceNotConnected);
  EXPECT_EQ(Open(card.path() + "\\PIPE00"), nullptr);
  EXPECT_EQ(platform_->LastError(), kErrorFileNotFound);
  EXPECT_FALSE(card.streaming()) << "the card lost power";

  card.Replug();
  EXPECT_EQ(Enumerate(), std::vector<std::string>{card.path()});
  EXPECT_EQ(GetInfo(words), kErrorDeviceNotConnected) << "a handle from before stays dead";
  // Replugging does not revive old handles, so the pipes have to be closed and opened again before
  // requests work.
  ClosePipes();
  ASSERT_TRUE(OpenPipes(card));
  EXPECT_EQ(GetInfo(words), 0u);
  std::vector<uint8_t> buffer;
  // Stream setup belongs to the lost connection and must be repeated after a replug.
  EXPECT_EQ(ReadBuffer(&buffer), kErrorNotStarted) << "the stream did not survive";
}

TEST_F(SimDriverTest, LogsEveryRequestAndEveryPacketTheFirmwareReceived) {
  sim::SimulatedCard &card = AddCard(2);
  ASSERT_TRUE(OpenPipes(card));
  uint32_t words[2] = {7, 9};
  GetInfo(words);
  Exchange({PacketMarker, CMD_WRITE_PORT, 0x42});
  card.FailRequest(IOCTL_WRITE_COMMAND, kErrorGenFailure);
  Write({PacketMarker, CMD_FINISH});

  const auto &log = card.requests();
  // The info query, the port command, the read of its reply and the failed write make four
  // requests, while the firmware received a single packet.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].pipe, "PIPE00");
  EXPECT_EQ(log[0].code, IOCTL_GET_INFO);
  // The input is logged as it was before the answer overwrote the shared buffer: 7 and 9 as
  // little-endian 32-bit words.
  EXPECT_EQ(log[0].input, (std::vector<uint8_t>{7, 0, 0, 0, 9, 0, 0, 0}));
  EXPECT_EQ(log[1].code, IOCTL_WRITE_COMMAND);
  EXPECT_EQ(log[1].input, (std::vector<uint8_t>{PacketMarker, CMD_WRITE_PORT, 0x42}));
  EXPECT_EQ(log[2].pipe, "PIPE01");
  EXPECT_EQ(log[2].code, IOCTL_READ_REPLY);
  EXPECT_TRUE(log[2].input.empty());
  EXPECT_EQ(log[3].code, IOCTL_WRITE_COMMAND) << "failed requests are logged too";
  EXPECT_EQ(card.commands(),
            (std::vector<std::vector<uint8_t>>{{PacketMarker, CMD_WRITE_PORT, 0x42}}));

  card.ClearLog();
  // Switching the log off stops new entries, so it is cleared first to start the check from empty
  // lists.
  card.EnableLog(false);
  GetInfo(words);
  EXPECT_TRUE(card.requests().empty());
  EXPECT_TRUE(card.commands().empty());
}

}  // namespace
}  // namespace kvq::testing
