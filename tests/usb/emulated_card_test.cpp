// The emulated card itself, seen through bare libusb: what every test of the
// library on it relies on.
#include <gtest/gtest.h>
#include <libusb.h>

#include <vector>

#include "protocol/firmware_protocol.h"
#include "protocol/little_endian.h"
#include "emulated_card.h"

namespace kvq::usbtest {
namespace {

libusb_device_handle *OpenCard(libusb_context *ctx, uint16_t product) {
  return libusb_open_device_with_vid_pid(ctx, 0xfff0, product);
}

TEST(EmulatedCard, AnswersACommandAndStreamsTheCounter) {
  EmulatedBus bus;
  CardModel model;
  model.settings.signal = sim::Signal::kCounter;
  model.settings.serial = 4242;
  // One synchronous transfer at a time leaves the card unread between
  // them: a FIFO of a third of a second (at 12 MB/s) holds what comes
  // meanwhile, so that the counter runs through.
  model.fifo_bytes = 4 << 20;
  EmulatedCard &card = bus.Plug(model);
  libusb_context *ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device_handle *h = OpenCard(ctx, 0x00f3);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(libusb_claim_interface(h, 0), 0);
  EXPECT_TRUE(card.claimed());
  uint8_t cmd[2] = {PacketMarker, CMD_CARD_INFO};
  int done = 0;
  ASSERT_EQ(libusb_bulk_transfer(h, 0x01, cmd, 2, &done, 1000), 0);
  uint8_t reply[64];
  ASSERT_EQ(libusb_bulk_transfer(h, 0x81, reply, 64, &done, 1000), 0);
  ASSERT_EQ(done, 7);
  EXPECT_EQ(reply[0], 0);
  EXPECT_EQ(LoadLe32(reply + 3), 4242u);
  uint8_t start[2] = {PacketMarker, CMD_START_STREAM};
  ASSERT_EQ(libusb_bulk_transfer(h, 0x01, start, 2, &done, 1000), 0);
  std::vector<uint8_t> data(16384);
  uint32_t expect = 0;
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(libusb_bulk_transfer(h, 0x82, data.data(), 16384, &done, 1000), 0);
    ASSERT_EQ(done, 16384);
    for (int w = 0; w < done / 2; ++w) {
      ASSERT_EQ(LoadLe16(data.data() + 2 * w), expect & 0xFFFF) << i << " " << w;
      ++expect;
    }
  }
  libusb_release_interface(h, 0);
  EXPECT_FALSE(card.claimed());
  libusb_close(h);
  libusb_exit(ctx);
}

}  // namespace
}  // namespace kvq::usbtest
