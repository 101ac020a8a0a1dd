// The built shared library on the emulated USB bus, through real libusb,
// with KVQUSB_SIMULATE unset: what a client of a real card sees. These run in
// real time, so each one does a lot.
#include <gtest/gtest.h>
#include <libusb.h>

#include <cstring>
#include <vector>

#include "protocol/firmware_protocol.h"
#include "usb_fixture.h"

namespace kvq::usbtest {
namespace {

int GenerationOf(const CardRecord &card) {
  return std::strstr(card.DriverName, "V2.x") != nullptr ? 2 : 1;
}

// --- Discovery ---

struct DiscoveryCase {
  const char *what;
  std::vector<CardModel> devices;
  std::vector<int> denied;  // indices of devices whose node may not be opened
  ResultCode result;
  int generation;   // of the card found
  uint32_t serial;  // of the card found
};

CardModel Model(uint16_t product, int port, uint32_t serial) {
  CardModel model;
  model.product = product;
  model.port = port;
  model.settings.serial = serial;
  return model;
}

CardModel NotACard(uint16_t product, int port) {
  CardModel model = Model(product, port, 99);
  model.card_shape = false;
  return model;
}

CardModel OtherProduct(int port) {
  CardModel model = Model(0x00f2, port, 98);
  return model;
}

class Discovery : public UsbTest, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(Discovery, FindsTheCardTheSearchOrderNames) {
  const DiscoveryCase &c = GetParam();
  std::vector<EmulatedCard *> cards;
  for (const CardModel &model : c.devices) cards.push_back(&bus_.Plug(model));
  for (int i : c.denied) bus_.DenyAccess(*cards[static_cast<size_t>(i)]);
  auto &lib = Load();
  CardRecord card{};
  ResultCode result = 0;
  WithoutPermissionOverride([&] { result = lib.InitCard(&card); });
  ASSERT_EQ(result, c.result) << c.what;
  if (c.result != ResOk) return;
  EXPECT_EQ(GenerationOf(card), c.generation) << c.what;
  EXPECT_EQ(Value(card.SerialNumber), c.serial) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Usb, Discovery,
    ::testing::Values(
        DiscoveryCase{"one V1.x card", {Model(kV1, 2, 11)}, {}, ResOk, 1, 11},
        DiscoveryCase{"one V2.x card", {Model(kV2, 2, 22)}, {}, ResOk, 2, 22},
        DiscoveryCase{"both: the first generation wins, wherever it sits",
                      {Model(kV2, 2, 22), Model(kV1, 5, 11)}, {}, ResOk, 1, 11},
        DiscoveryCase{"two V2.x cards: the lower port, listed first",
                      {Model(kV2, 10, 33), Model(kV2, 9, 22)}, {}, ResOk, 2, 22},
        DiscoveryCase{"another product of the vendor is no card", {OtherProduct(2)}, {},
                      ResNotConnected, 0, 0},
        DiscoveryCase{"the card's IDs with another interface shape is no card",
                      {NotACard(kV1, 2), Model(kV2, 3, 22)}, {}, ResOk, 2, 22},
        DiscoveryCase{"a card that cannot be opened is passed over",
                      {Model(kV1, 2, 11), Model(kV2, 3, 22)}, {0}, ResOk, 2, 22},
        DiscoveryCase{"nothing but cards that cannot be opened", {Model(kV2, 2, 22)}, {0},
                      ResNotConnected, 0, 0}),
    [](const ::testing::TestParamInfo<DiscoveryCase> &case_info) {
      return "Case" + std::to_string(case_info.index);
    });

// --- Identity and a real-time run ---

struct LinkCase {
  uint16_t product;
  bool high_speed;
  double rate;     // first generation's requested frequency; 0: the V2.x default
  double seconds;  // of the stream to check (at least one buffer)
};

class Acquisition : public UsbTest, public ::testing::WithParamInterface<LinkCase> {};

// The identity comes from the card and the link; then a run on the counter
// signal, every sample checked, and the stop's
// counters agree with what the card sent.
TEST_P(Acquisition, IdentityThenEverySampleOfARunAndTheStopsCounters) {
  const LinkCase &c = GetParam();
  EmulatedCard &emulated = Plug(c.product, c.high_speed, 2, 0x12345678);
  auto &lib = Load();
  CardRecord card{};
  ASSERT_EQ(lib.InitCard(&card), ResOk);
  EXPECT_EQ(GenerationOf(card), c.product == kV1 ? 1 : 2);
  EXPECT_EQ(Value(card.SerialNumber), 0x12345678u);
  EXPECT_EQ(Value(card.FirmwareVersion), 0x01000000u);
  EXPECT_EQ(Value(card.DriverInfo), 0x00010000u);
  uint32_t high_speed = c.product == kV1 ? card.Link.HighSpeed : card.Link.V2.HighSpeed;
  EXPECT_EQ(high_speed, c.high_speed ? 1u : 0u);
  EXPECT_EQ(Value(card.MaxPacketSize), c.high_speed ? 512 : 511);
  for (uint8_t byte : card.EepromArea) ASSERT_EQ(byte, 0xFF);

  if (c.product == kV1) card.SamplingFrequency = c.rate;
  card.FrameLength = 1;
  ASSERT_EQ(lib.SetOptimalAcqParameters(&card), ResOk);
  // The second generation at half its slowest rate (3 MS/s): fast, and
  // still light enough for a loaded test machine.
  if (c.product == kV2) {
    card.Link.V2.StreamFlags |= 0x04;
    if (!c.high_speed) {
      // The second generation's rules: packets of MaxPacketSize, whole
      // packets in a buffer.
      card.PacketSize = card.MaxPacketSize;
      card.BufferLength = uint32_t{card.PacketSize} * 64;
    }
  }
  ASSERT_EQ(lib.SetParameters(&card), ResOk);
  ASSERT_EQ(lib.StartAcquisition(&card), ResOk);

  std::vector<int16_t> buffer(card.BufferLength);
  if (c.product == kV2 && !c.high_speed) {
    // 6 MB/s does not fit a full-speed link (1.2 MB/s at most): the card's
    // FIFO drops whole packets, and the stop's second card counter says
    // how many samples, to the packet.
    for (int i = 0; i < 4; ++i) {
      ResultCode r = lib.GetBuf(buffer.data());
      ASSERT_TRUE(r == ResOk || r == ResBufferOverwritten) << r;
    }
    ASSERT_EQ(lib.StopAcquisition(&card), ResOk);
    EXPECT_GT(Value(card.CardCount2), 0u);
    EXPECT_EQ(Value(card.CardCount2), emulated.packets_dropped() * card.PacketSize);
    EXPECT_EQ(Value(card.CardCount1),
              static_cast<uint32_t>(emulated.packets_at_stop() * card.PacketSize));
    EXPECT_TRUE(Eventually([&] { return !emulated.claimed(); }));
    return;
  }
  CounterCheck check;
  uint64_t wanted = static_cast<uint64_t>(c.seconds * card.ActualFrequency /
                                          (c.product == kV2 ? 2 : 1));
  int not_ready = 0;
  while (check.checked() < wanted) {
    ResultCode r = lib.GetBuf(buffer.data());
    if (r == ResBufferNotReady) {
      ASSERT_LT(++not_ready, 3) << "the stream stalled";
      continue;
    }
    ASSERT_EQ(r, ResOk);
    ASSERT_TRUE(check.Buffer(buffer.data(), card.BufferLength, false));
  }
  ASSERT_EQ(lib.StopAcquisition(&card), ResOk);
  // The card's count is what it had sent at the stop; the driver received
  // no more than the card sent in all and at least what the client read;
  // nothing was lost on the way.
  EXPECT_EQ(Value(card.CardCount1), static_cast<uint32_t>(emulated.packets_at_stop() * card.PacketSize));
  EXPECT_EQ(Value(card.CardCount2), 0u);
  EXPECT_EQ(emulated.packets_dropped(), 0u);
  EXPECT_LE(Value(card.DriverCount1), emulated.words_sent());
  EXPECT_GE(Value(card.DriverCount1), check.checked());
  EXPECT_EQ(Value(card.DriverCount2), 0u);
  // Stopped means closed: the pipes and the claim are given back.
  EXPECT_TRUE(Eventually([&] { return !emulated.claimed(); }));
}

INSTANTIATE_TEST_SUITE_P(Usb, Acquisition,
                         // A V2.x card's stream cannot fit a full-speed
                         // link: what the card drops is counted.
                         ::testing::Values(LinkCase{kV1, true, 250000, 2.0},
                                           LinkCase{kV1, false, 100000, 2.0},
                                           LinkCase{kV2, true, 0, 2.0},
                                           LinkCase{kV2, false, 0, 0.01}),
                         [](const ::testing::TestParamInfo<LinkCase> &link) {
                           return std::string(link.param.product == kV1 ? "V1" : "V2") +
                                  (link.param.high_speed ? "HighSpeed" : "FullSpeed");
                         });

// A client that stops reading: the ring overwrites, GetBuf answers 12 once,
// and the gap in the counter is exactly what the driver counted as lost.
TEST_F(UsbTest, OverrunIsReportedOnceAndTheDriversCountMatchesTheGap) {
  // What this checks is the driver's ring, which a client that pauses
  // overruns; the card's FIFO holds a second, so that a host slowed down by
  // a sanitizer and a loaded machine does not add a gap of its own.
  EmulatedCard &emulated = Plug(kV1, true, 2, 1, 1u << 20);
  auto &lib = Load();
  CardRecord card{};
  ASSERT_EQ(lib.InitCard(&card), ResOk);
  card.SamplingFrequency = 500000;
  card.FrameLength = 1;
  ASSERT_EQ(lib.SetOptimalAcqParameters(&card), ResOk);
  ASSERT_EQ(lib.SetParameters(&card), ResOk);
  ASSERT_EQ(lib.StartAcquisition(&card), ResOk);
  std::vector<int16_t> buffer(card.BufferLength);
  CounterCheck check;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(lib.GetBuf(buffer.data()), ResOk);
    ASSERT_TRUE(check.Buffer(buffer.data(), card.BufferLength, false));
  }
  // Until the card has sent enough for the driver's ring of 16 buffers to
  // go round more than once (the card's count, so that a slow machine
  // cannot make the wait too short).
  uint64_t read = check.checked();
  ASSERT_TRUE(Eventually(
      [&] { return emulated.packets_sent() * card.PacketSize > read + 20 * card.BufferLength; },
      20.0));
  int overruns = 0;
  bool after_overrun = false;
  for (int i = 0; i < 24; ++i) {
    ResultCode r = lib.GetBuf(buffer.data());
    if (r == ResBufferOverwritten) {
      ++overruns;
      after_overrun = true;
      continue;
    }
    ASSERT_EQ(r, ResOk);
    ASSERT_TRUE(check.Buffer(buffer.data(), card.BufferLength, after_overrun));
    after_overrun = false;
  }
  ASSERT_EQ(lib.StopAcquisition(&card), ResOk);
  EXPECT_EQ(overruns, 1);
  EXPECT_GT(Value(card.DriverCount2), 0u);
  EXPECT_EQ(Value(card.DriverCount2) % card.BufferLength, 0u);
  EXPECT_EQ(static_cast<uint16_t>(Value(card.DriverCount2)), check.gap());
  // The card itself lost nothing: the driver kept reading.
  EXPECT_EQ(emulated.packets_dropped(), 0u);
}

// A stalled command pipe, a reply that never comes, a reply longer than a
// packet: the call answers 11 and the next one works (the driver cleared the
// halt, gave up the wait, dropped the babble).
TEST_F(UsbTest, StallMissingReplyAndBabbleAnswerIoErrorAndTheNextCallWorks) {
  EmulatedCard &emulated = Plug(kV2, true, 2);
  auto &lib = Load();
  CardRecord card{};
  ASSERT_EQ(lib.InitCard(&card), ResOk);
  struct Case {
    const char *what;
    void (EmulatedCard::*fault)();
  };
  const Case cases[] = {{"stall", &EmulatedCard::StallNextCommand},
                        {"no reply", &EmulatedCard::DropNextReply},
                        {"babble", &EmulatedCard::BabbleNextReply}};
  for (const Case &c : cases) {
    (emulated.*c.fault)();
    EXPECT_EQ(lib.ReadDataPort(&card), ResIoError) << c.what;
    card.PortOutput = 0x5A;
    EXPECT_EQ(lib.WriteDataPort(&card), ResOk) << c.what;
    EXPECT_EQ(lib.ReadDataPort(&card), ResOk) << c.what;
    EXPECT_EQ(Value(card.PortInput), 0x5A) << c.what;
  }
}

// Another program that wrote commands and ended without reading the
// replies leaves them in the card; they must not answer the library's
// commands (they would put every answer one behind).
TEST_F(UsbTest, RepliesAnotherProgramLeftInTheCardAnswerNothing) {
  Plug(kV2, true, 2, 55);
  libusb_context *ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device_handle *other = libusb_open_device_with_vid_pid(ctx, 0xfff0, kV2);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(libusb_claim_interface(other, 0), 0);
  for (uint8_t opcode : {CMD_READ_EEPROM, CMD_READ_PORT}) {
    uint8_t packet[2] = {PacketMarker, opcode};
    int done = 0;
    ASSERT_EQ(libusb_bulk_transfer(other, 0x01, packet, 2, &done, 1000), 0);
  }
  libusb_release_interface(other, 0);
  libusb_close(other);
  libusb_exit(ctx);

  auto &lib = Load();
  CardRecord card{};
  ASSERT_EQ(lib.InitCard(&card), ResOk);
  EXPECT_EQ(Value(card.SerialNumber), 55u);
  EXPECT_EQ(Value(card.FirmwareVersion), 0x01000000u);
}

// The driver's teardown with the event thread running: a card that goes
// during a run, a library unloaded during a run. These also run under the
// thread sanitizer (the tsan preset runs the tests named UsbTeardown), at
// the second generation's lowest rate and a first-generation one.
class UsbTeardown : public UsbTest {};

// Unplugged mid-run: the waiting buffer request wakes with 6, the next search
// finds nothing (1); plugged in again, the card is found and runs again.
TEST_F(UsbTeardown, UnplugMidRunGivesRemovedThenNotConnectedAndReplugWorks) {
  EmulatedCard &emulated = Plug(kV2, true, 2, 77);
  auto &lib = Load();
  CardRecord card{};
  ASSERT_EQ(lib.InitCard(&card), ResOk);
  ASSERT_EQ(lib.SetOptimalAcqParameters(&card), ResOk);
  card.Link.V2.StreamFlags |= 0x04;
  ASSERT_EQ(lib.SetParameters(&card), ResOk);
  ASSERT_EQ(lib.StartAcquisition(&card), ResOk);
  std::vector<int16_t> buffer(card.BufferLength);
  ASSERT_EQ(lib.GetBuf(buffer.data()), ResOk);
  std::thread unplug([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bus_.Unplug(emulated);
  });
  ResultCode r = ResOk;
  for (int i = 0; i < 200 && r == ResOk; ++i) r = lib.GetBuf(buffer.data());
  unplug.join();
  EXPECT_EQ(r, ResCardRemoved);
  EXPECT_EQ(lib.GetBuf(buffer.data()), ResTransferNotStarted);
  CardRecord again{};
  EXPECT_TRUE(Eventually([&] { return lib.InitCard(&again) == ResNotConnected; }));

  bus_.Replug(emulated);
  ASSERT_TRUE(Eventually([&] { return lib.InitCard(&again) == ResOk; }));
  EXPECT_EQ(Value(again.SerialNumber), 77u);
  ASSERT_EQ(lib.SetOptimalAcqParameters(&again), ResOk);
  again.Link.V2.StreamFlags |= 0x04;
  ASSERT_EQ(lib.SetParameters(&again), ResOk);
  ASSERT_EQ(lib.StartAcquisition(&again), ResOk);
  CounterCheck check;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(lib.GetBuf(buffer.data()), ResOk);
    ASSERT_TRUE(check.Buffer(buffer.data(), again.BufferLength, false));
  }
  EXPECT_EQ(lib.StopAcquisition(&again), ResOk);
}

// Unloading the library during a run stops the card, gives the card back
// and ends libusb, without a crash.
TEST_F(UsbTeardown, UnloadDuringARunStopsTheCardAndClosesIt) {
  EmulatedCard &emulated = Plug(kV1, true, 2);
  auto &lib = Load();
  CardRecord card{};
  ASSERT_EQ(lib.InitCard(&card), ResOk);
  card.SamplingFrequency = 250000;
  card.FrameLength = 1;
  ASSERT_EQ(lib.SetOptimalAcqParameters(&card), ResOk);
  ASSERT_EQ(lib.SetParameters(&card), ResOk);
  ASSERT_EQ(lib.StartAcquisition(&card), ResOk);
  std::vector<int16_t> buffer(card.BufferLength);
  ASSERT_EQ(lib.GetBuf(buffer.data()), ResOk);
  lib.Unload();
  std::vector<std::vector<uint8_t>> commands = emulated.commands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[commands.size() - 2][1], CMD_STOP);
  EXPECT_EQ(commands.back()[1], CMD_FINISH);
  EXPECT_TRUE(Eventually([&] { return !emulated.claimed(); }));
}

}  // namespace
}  // namespace kvq::usbtest
