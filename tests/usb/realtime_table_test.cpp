// The real-time table: the built library streams from an emulated card that
// is as strict as the hardware (samples made at the programmed rate into a
// FIFO of a real card's size, whole packets dropped when the host does not
// take them in time), with every sample checked and nothing lost. A driver
// that keeps too little of the stream queued loses samples here, and the
// loss shows only in the stop's second card counter; so each case checks
// that counter as well as the samples.
//
// Built only without the sanitizers: they slow the host below what the
// fastest stream needs (tests/usb/CMakeLists.txt).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "usb_fixture.h"

namespace kvq::usbtest {
namespace {

struct RealtimeCase {
  const char *name;
  uint16_t product;
  bool high_speed;
  double rate;            // SamplingFrequency
  uint16_t packet;        // PacketSize, samples
  uint32_t buffer;        // BufferLength, samples
  double seconds;         // of the stream to check (at least four buffers)
};

class RealtimeTable : public UsbTest, public ::testing::WithParamInterface<RealtimeCase> {};

TEST_P(RealtimeTable, EverySampleArrivesAndTheCardLosesNone) {
  const RealtimeCase &c = GetParam();
  EmulatedCard &emulated = Plug(c.product, c.high_speed, 2);
  auto &lib = Load();
  CardRecord card{};
  ASSERT_EQ(lib.InitCard(&card), ResOk);
  card.SamplingFrequency = c.rate;
  card.FrameLength = 1;
  card.PacketSize = c.packet;
  card.BufferLength = c.buffer;
  ASSERT_EQ(lib.SetParameters(&card), ResOk) << c.name;
  ASSERT_EQ(lib.StartAcquisition(&card), ResOk);

  std::vector<int16_t> buffer(card.BufferLength);
  CounterCheck check;
  const uint64_t wanted = std::max<uint64_t>(static_cast<uint64_t>(c.seconds * card.ActualFrequency),
                                             4 * uint64_t{card.BufferLength});
  while (check.checked() < wanted) {
    ASSERT_EQ(lib.GetBuf(buffer.data()), ResOk) << "after " << check.checked() << " samples";
    ASSERT_TRUE(check.Buffer(buffer.data(), card.BufferLength, false));
  }
  ASSERT_EQ(lib.StopAcquisition(&card), ResOk);
  EXPECT_EQ(Value(card.CardCount2), 0u) << "samples the card's FIFO dropped";
  EXPECT_EQ(emulated.packets_dropped(), 0u);
  EXPECT_EQ(Value(card.CardCount1), emulated.packets_at_stop() * card.PacketSize);
  EXPECT_GE(Value(card.DriverCount1), check.checked());
  // The ring may have gone round while the stop was on its way (16 buffers
  // of 16384 samples are 22 ms at 12 MS/s), but only over what came after
  // the last buffer read: everything before it was read.
  EXPECT_LE(Value(card.DriverCount2), Value(card.DriverCount1) - check.checked());
}

INSTANTIATE_TEST_SUITE_P(
    Usb, RealtimeTable,
    ::testing::Values(
        // The second generation's fastest stream, 24 MB/s, with buffer
        // lengths that divide into whole 64 KiB transfers and ones that do
        // not (67072 = 131 x 512 samples, 2095616 = 4093 x 512).
        RealtimeCase{"V2_12MSps_16384", kV2, true, 12e6, 512, 16384, 1.5},
        RealtimeCase{"V2_12MSps_67072", kV2, true, 12e6, 512, 67072, 1.5},
        RealtimeCase{"V2_12MSps_1048576", kV2, true, 12e6, 512, 1048576, 1.5},
        RealtimeCase{"V2_12MSps_2095616", kV2, true, 12e6, 512, 2095616, 1.5},
        // The first generation's fastest, in packets of whole USB packets
        // and in packets whose short end ends every transfer.
        RealtimeCase{"V1_500kHz_HighSpeed", kV1, true, 500000, 512, 65536, 2.0},
        RealtimeCase{"V1_500kHz_FullSpeed", kV1, false, 500000, 501, 65130, 2.0},
        // A lower rate in packets of 64 samples: 128 bytes, a short packet
        // at high speed (one card packet a transfer), two whole ones at
        // full speed.
        RealtimeCase{"V1_48kHz_Packets64_HighSpeed", kV1, true, 48000, 64, 4096, 1.5},
        RealtimeCase{"V1_48kHz_Packets64_FullSpeed", kV1, false, 48000, 64, 4096, 1.5}),
    [](const ::testing::TestParamInfo<RealtimeCase> &param) { return param.param.name; });

}  // namespace
}  // namespace kvq::usbtest
