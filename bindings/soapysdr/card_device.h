// The card as a SoapySDR device (driver=kvqusb): receive only, one channel
// per sample of the card's frame.
#pragma once

#include <SoapySDR/Device.hpp>
#include <SoapySDR/Types.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "card_library.h"
#include "kvqusb.hpp"
#include "stream_plan.h"

namespace kvqsoapy {

class CardStream;

// What a search tells of the card, as SoapySDR device arguments: of an open
// card (its path when known), and of a card as the library lists it.
SoapySDR::Kwargs DescribeCard(const kvqusb::Info &info, const std::string &path);
SoapySDR::Kwargs DescribeEntry(const kvqusb::CardEntry &card);

// Tells the factory that `device` has closed (registration.cpp).
class CardDevice;
void DeviceClosed(const CardDevice *device);

class CardDevice final : public SoapySDR::Device {
 public:
  // Takes the use of the library that opened `card`, found at `path` ("":
  // the library does not say).
  CardDevice(LibraryUse use, kvqusb::Card card, std::string path);
  ~CardDevice() override;

  // Identity.
  std::string getDriverKey() const override;
  std::string getHardwareKey() const override;
  SoapySDR::Kwargs getHardwareInfo() const override;
  // The identity a search reports for this card while it is open here.
  SoapySDR::Kwargs description() const;

  // Channels.
  size_t getNumChannels(int direction) const override;
  SoapySDR::Kwargs getChannelInfo(int direction, size_t channel) const override;
  bool getFullDuplex(int direction, size_t channel) const override;
  std::vector<std::string> listAntennas(int direction, size_t channel) const override;
  std::string getAntenna(int direction, size_t channel) const override;

  // Stream.
  std::vector<std::string> getStreamFormats(int direction, size_t channel) const override;
  std::string getNativeStreamFormat(int direction, size_t channel,
                                    double &full_scale) const override;
  SoapySDR::ArgInfoList getStreamArgsInfo(int direction, size_t channel) const override;
  SoapySDR::Stream *setupStream(int direction, const std::string &format,
                                const std::vector<size_t> &channels,
                                const SoapySDR::Kwargs &args) override;
  void closeStream(SoapySDR::Stream *stream) override;
  size_t getStreamMTU(SoapySDR::Stream *stream) const override;
  int activateStream(SoapySDR::Stream *stream, int flags, long long time_ns,
                     size_t num_elems) override;
  int deactivateStream(SoapySDR::Stream *stream, int flags, long long time_ns) override;
  int readStream(SoapySDR::Stream *stream, void *const *buffs, size_t num_elems, int &flags,
                 long long &time_ns, long timeout_us) override;
  size_t getNumDirectAccessBuffers(SoapySDR::Stream *stream) override;
  int getDirectAccessBufferAddrs(SoapySDR::Stream *stream, size_t handle, void **buffs) override;
  int acquireReadBuffer(SoapySDR::Stream *stream, size_t &handle, const void **buffs,
                        int &flags, long long &time_ns, long timeout_us) override;
  void releaseReadBuffer(SoapySDR::Stream *stream, size_t handle) override;

  // Rates, per channel.
  void setSampleRate(int direction, size_t channel, double rate) override;
  double getSampleRate(int direction, size_t channel) const override;
  std::vector<double> listSampleRates(int direction, size_t channel) const override;
  SoapySDR::RangeList getSampleRateRange(int direction, size_t channel) const override;

  // Settings and sensors.
  SoapySDR::ArgInfoList getSettingInfo() const override;
  void writeSetting(const std::string &key, const std::string &value) override;
  std::string readSetting(const std::string &key) const override;
  std::vector<std::string> listSensors() const override;
  SoapySDR::ArgInfo getSensorInfo(const std::string &key) const override;
  std::string readSensor(const std::string &key) const override;

 private:
  CardStream *StreamOf(SoapySDR::Stream *stream) const;
  void CheckChannel(int direction, size_t channel) const;
  // The rate for the current frame length, from the request.
  void ChooseRate();

  // Declared first: the library stays loaded until everything below has
  // gone (the card and its stream use it).
  LibraryUse use_;
  mutable std::mutex mu_;
  kvqusb::Card card_;
  kvqusb::Info info_;
  std::string path_;
  uint16_t frame_length_ = 1;  // the channels of the last stream set up
  double requested_rate_ = 0;  // per channel; 0: the card's default
  RateChoice rate_;
  StreamSettings settings_;
  std::unique_ptr<CardStream> stream_;
  // The counters of the last stream, once it has stopped.
  kvqusb::Counters counters_;
  uint64_t lost_samples_ = 0;
};

}  // namespace kvqsoapy
