// Direct buffer access through SoapySDR's C++ interface (Python's bindings
// cannot reach it): the library's buffers handed out as they are, on the
// counter signal in real time.
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>

namespace {

struct DeviceDeleter {
  void operator()(SoapySDR::Device *d) const { SoapySDR::Device::unmake(d); }
};
using DevicePtr = std::unique_ptr<SoapySDR::Device, DeviceDeleter>;

DevicePtr OpenCounterCard() {
  // The built module, a marker directory of this suite's own (set here: a
  // list of variables does not pass through gtest_discover_tests).
  setenv("SOAPY_SDR_PLUGIN_PATH", KVQUSB_SOAPY_MODULE_DIR, 1);
  setenv("KVQUSB_MARKER_DIR", KVQUSB_TEST_MARKER_DIR, 1);
  setenv("KVQUSB_SIMULATE", "gen=2,signal=counter,pace=realtime", 1);
  return DevicePtr(SoapySDR::Device::make("driver=kvqusb"));
}

TEST(DirectAccess, HandsOutTheLibrarysBuffersInOrder) {
  DevicePtr device = OpenCounterCard();
  const double rate = 6e6;
  device->setSampleRate(SOAPY_SDR_RX, 0, rate);
  SoapySDR::Stream *st = device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_S16, {0});
  const size_t count = device->getNumDirectAccessBuffers(st);
  ASSERT_GE(count, 2u);
  // The buffers are the acquisition's: there once the stream is active.
  ASSERT_EQ(device->activateStream(st), 0);
  std::set<const void *> addresses;
  for (size_t h = 0; h < count; ++h) {
    void *buffs[1] = {nullptr};
    ASSERT_EQ(device->getDirectAccessBufferAddrs(st, h, buffs), 0);
    addresses.insert(buffs[0]);
  }
  ASSERT_EQ(addresses.size(), count);
  uint64_t frame = 0;
  // Two held at once, released out of order.
  for (int round = 0; round < 6; ++round) {
    size_t handles[2];
    for (size_t &handle : handles) {
      const void *buffs[1] = {nullptr};
      int flags = 0;
      long long time_ns = -1;
      const int n = device->acquireReadBuffer(st, handle, buffs, flags, time_ns, 2000000);
      ASSERT_GT(n, 0) << SoapySDR::errToStr(n);
      EXPECT_TRUE(flags & SOAPY_SDR_HAS_TIME);
      EXPECT_EQ(time_ns, std::llround(static_cast<double>(frame) * 1e9 / rate));
      void *address[1] = {nullptr};
      ASSERT_EQ(device->getDirectAccessBufferAddrs(st, handle, address), 0);
      EXPECT_EQ(address[0], buffs[0]);
      EXPECT_EQ(addresses.count(buffs[0]), 1u);
      const auto *samples = static_cast<const uint16_t *>(buffs[0]);
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(samples[i], static_cast<uint16_t>(frame + static_cast<uint64_t>(i)))
            << "frame " << frame + static_cast<uint64_t>(i);
      }
      frame += static_cast<uint64_t>(n);
    }
    device->releaseReadBuffer(st, handles[1]);
    device->releaseReadBuffer(st, handles[0]);
  }
  device->deactivateStream(st);
  device->closeStream(st);
  EXPECT_EQ(device->readSensor("driver_samples_lost"), "0");
  EXPECT_EQ(device->readSensor("card_samples_sent"), device->readSensor("driver_samples_received"));
}

TEST(DirectAccess, OnlyForOneChannelOfS16) {
  DevicePtr device = OpenCounterCard();
  SoapySDR::Stream *st = device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0});
  EXPECT_EQ(device->getNumDirectAccessBuffers(st), 0u);
  ASSERT_EQ(device->activateStream(st), 0);
  size_t handle = 0;
  const void *buffs[1] = {nullptr};
  int flags = 0;
  long long time_ns = 0;
  EXPECT_EQ(device->acquireReadBuffer(st, handle, buffs, flags, time_ns, 100000),
            SOAPY_SDR_NOT_SUPPORTED);
  device->closeStream(st);  // active: closing stops the card
}

TEST(DirectAccess, TheOpenCardIsTheOneDeviceOfTheProcess) {
  DevicePtr device = OpenCounterCard();
  // A search while it is open reports it (without a new search of the
  // library, which would reset it): SoapySDR hands out the same device.
  SoapySDR::Device *again = SoapySDR::Device::make("driver=kvqusb");
  EXPECT_EQ(again, device.get());
  SoapySDR::Device::unmake(again);
  EXPECT_THROW(SoapySDR::Device::make("driver=kvqusb,serial=2"), std::runtime_error);
}

}  // namespace
