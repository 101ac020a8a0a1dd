/*
 * Presents one opened card to SoapySDR as a receive-only device whose channels are the samples of
 * the card's frame. Setters only record what is wanted: a rate, a frame length or a setting lands
 * in members guarded by mu_, and ChooseRate derives the nearest rate the card can give. Activation
 * turns those members into a request, configures the card and starts the single CardStream, which
 * then serves the read calls. Stopping the stream copies its counters back into the device, where
 * the sensors find them. The order is therefore set up, activate, read, deactivate, close.
 */
#include "card_device.h"

#include <SoapySDR/Constants.h>
#include <SoapySDR/Errors.h>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Logger.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "card_stream.h"

namespace kvqsoapy {
namespace {

// Falls back to a text rather than null because the callers append the result to a std::string,
// and building a string from a null pointer is undefined.
const char *GenerationName(kvqusb::Generation g) {
  const kvqusb::CardProfile *p = kvqusb::profile_for(g);
  return p != nullptr ? p->name : "unknown";
}

std::string Str(uint64_t value) { return std::to_string(value); }

// The generation has the option byte and the two option bytes (V2.x).
bool HasStreamOptions(kvqusb::Generation g) {
  // A generation without a profile counts as having no options, so the option settings are neither
  // listed nor accepted for it.
  const kvqusb::CardProfile *p = kvqusb::profile_for(g);
  return p != nullptr && p->stream_flag_bits != 0;
}

// Neither limit depends on the generation, so the packet and buffer settings accept the same range
// on whichever card is open.
constexpr uint32_t kLargestPacket = kvqusb::largest_packet();
constexpr uint32_t kLargestBuffer = kvqusb::largest_buffer();

// A setting's value: a whole number from 0 to `highest` (decimal or 0x hex).
uint32_t ParseSetting(const std::string &key, const std::string &value, uint32_t highest) {
  char *end = nullptr;
  // strtoull reports overflow through errno and leaves it alone on success, so an old value has to
  // be cleared first.
  errno = 0;
  // Base 0 lets the prefix choose the base: "0x1F" gives 31 and "31" gives the same.
  const unsigned long long n = std::strtoull(value.c_str(), &end, 0);
  // Each test catches what strtoull lets through. Empty text would parse as 0, "-1" would wrap to
  // a huge number, and "12k" would stop at the k with 12. With a highest of 255, "255" passes and
  // "256" throws.
  if (value.empty() || value[0] == '-' || end == nullptr || *end != '\0' || errno != 0 ||
      n > highest) {
    throw std::invalid_argument("kvqusb: setting " + key + " takes a whole number from 0 to " +
                                std::to_string(highest) + ", not '" + value + "'");
  }
  // No digits are lost in the cast, since n is at most highest, itself a uint32_t.
  return static_cast<uint32_t>(n);
}

SoapySDR::ArgInfo Setting(const std::string &key, const std::string &name,
                          const std::string &description, const std::string &value,
                          double highest) {
  SoapySDR::ArgInfo info;
  info.key = key;
  info.name = name;
  info.description = description;
  info.type = SoapySDR::ArgInfo::INT;
  info.value = value;
  // The step of 1 tells a client that only whole numbers are meant, matching what ParseSetting
  // accepts.
  info.range = SoapySDR::Range(0, highest, 1);
  return info;
}

SoapySDR::ArgInfo Sensor(const std::string &key, const std::string &name,
                         const std::string &description) {
  SoapySDR::ArgInfo info;
  info.key = key;
  info.name = name;
  info.description = description;
  info.type = SoapySDR::ArgInfo::INT;
  info.units = "samples";
  return info;
}

}  // namespace

// Describes an open card from its Info alone, without talking to the card. The path entry is left
// out when the path is not known, so a reader of the result must not count on it.
SoapySDR::Kwargs DescribeCard(const kvqusb::Info &info, const std::string &path) {
  SoapySDR::Kwargs args;
  args["driver"] = "kvqusb";
  if (!path.empty()) args["path"] = path;
  args["serial"] = Str(info.serial_number);
  args["generation"] = GenerationName(info.generation);
  args["firmware"] = info.firmware_version.to_string(2);
  args["label"] = std::string("KVQ USB ") + GenerationName(info.generation) +
                  " A/D card, serial " + Str(info.serial_number);
  // The mark comes from the driver information rather than the path, which may be empty here;
  // DescribeEntry, which has a path, goes by its prefix instead.
  if (info.driver_info == KVQUSB_SIMULATED_DRIVER_INFO) args["simulated"] = "1";
  return args;
}

// Describes a card from a listing. Driver, path and generation are given in either case, but
// serial and firmware only for a usable card; one that is not usable carries "available" and
// "reason" instead.
SoapySDR::Kwargs DescribeEntry(const kvqusb::CardEntry &card) {
  SoapySDR::Kwargs args;
  args["driver"] = "kvqusb";
  args["path"] = card.path;
  args["generation"] = GenerationName(card.generation);
  const std::string name = std::string("KVQ USB ") + GenerationName(card.generation) + " A/D card";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test:
  // "sim:0" passes and "usb-sim:0" does not.
  if (card.path.rfind("sim:", 0) == 0) args["simulated"] = "1";
  if (card.usable()) {
    args["serial"] = Str(card.serial_number);
    args["firmware"] = card.firmware_version.to_string(2);
    args["label"] = name + ", serial " + Str(card.serial_number);
    return args;
  }
  // Listed, not opened: why not, with the fix.
  args["available"] = "no";
  args["reason"] = card.why;
  switch (card.state) {
    case kvqusb::CardState::other_process:
      args["label"] = name + " (in use by another process)";
      break;
    case kvqusb::CardState::busy:
      args["label"] = name + " (held by another program)";
      break;
    case kvqusb::CardState::no_access:
      args["label"] = name + " (no access)";
      break;
    // States without a wording of their own land here, so a state added to the library still gets
    // a label; the precise cause is in "reason".
    default:
      args["label"] = name + " (not usable)";
      break;
  }
  return args;
}

CardDevice::CardDevice(LibraryUse use, kvqusb::Card card, std::string path)
    : use_(std::move(use)), card_(std::move(card)), path_(std::move(path)) {
  // The card's information is read once and kept. Nothing changes info_ or path_ afterwards, which
  // is why the identity methods read them without taking mu_.
  info_ = card_.info();
  // With no rate requested yet and a frame length of 1, this settles on the default rate, so
  // getSampleRate has an answer before any stream is set up.
  ChooseRate();
}

CardDevice::~CardDevice() {
  std::lock_guard<std::mutex> hold(mu_);
  // A stream still running is stopped before the card and the library go.
  if (stream_ && stream_->active()) {
    // A destructor has no caller to hand a failed stop to, so the error and the returned counters
    // are dropped.
    std::error_code ignored;
    stream_->Deactivate(ignored);
  }
  stream_.reset();
  DeviceClosed(this);
}

// ------------------------------------------------------------ identity ---

std::string CardDevice::getDriverKey() const { return "kvqusb"; }

std::string CardDevice::getHardwareKey() const {
  return std::string("KVQ USB ") + GenerationName(info_.generation);
}

SoapySDR::Kwargs CardDevice::getHardwareInfo() const {
  SoapySDR::Kwargs hw;
  hw["firmware"] = info_.firmware_version.to_string(2);
  hw["serial"] = Str(info_.serial_number);
  hw["library_version"] = info_.library_version.to_string();
  hw["generation"] = GenerationName(info_.generation);
  hw["driver_text"] = info_.driver;
  hw["link"] = info_.high_speed ? "high speed" : "full speed";
  hw["max_packet_size"] = Str(info_.max_packet_size);
  if (!path_.empty()) hw["path"] = path_;
  return hw;
}

SoapySDR::Kwargs CardDevice::description() const { return DescribeCard(info_, path_); }

// ------------------------------------------------------------ channels ---

void CardDevice::CheckChannel(int direction, size_t channel) const {
  // Direction is tested first because getNumChannels answers 0 for transmit; the channel test
  // would otherwise blame the channel number.
  if (direction != SOAPY_SDR_RX) throw std::invalid_argument("kvqusb: the card only receives");
  if (channel >= getNumChannels(direction)) {
    throw std::invalid_argument("kvqusb: the card has no channel " + Str(channel));
  }
}

size_t CardDevice::getNumChannels(int direction) const {
  if (direction != SOAPY_SDR_RX) return 0;
  // Takes the last allowed frame length as the channel count, so it relies on FrameLengths being
  // non-empty and ending with the largest. A stream may use fewer channels than this.
  return FrameLengths(info_.generation).back();
}

SoapySDR::Kwargs CardDevice::getChannelInfo(int direction, size_t channel) const {
  CheckChannel(direction, channel);
  // Names count from 1 and positions from 0: channel 0 is "input 1" at frame position 0.
  // listAntennas uses the same name.
  return {{"name", "input " + Str(channel + 1)},
          {"frame_position", Str(channel)}};
}

bool CardDevice::getFullDuplex(int, size_t) const { return false; }

std::vector<std::string> CardDevice::listAntennas(int direction, size_t channel) const {
  CheckChannel(direction, channel);
  return {"input " + Str(channel + 1)};
}

std::string CardDevice::getAntenna(int direction, size_t channel) const {
  return listAntennas(direction, channel).front();
}

// -------------------------------------------------------------- rates ---

void CardDevice::ChooseRate() {
  // Starts from the request, not from the rate last chosen, so changing the frame length or flags
  // several times does not pile up rounding. Except in the constructor, callers hold mu_.
  double wanted = requested_rate_;
  if (!(wanted > 0)) wanted = DefaultChannelRate(info_.generation, frame_length_);
  // When the user has set the half-rate bit, that wish is passed on as a preference to the rate
  // search.
  const bool prefer_half = (settings_.stream_flags & kvqusb::kStreamFlagHalfRate) != 0;
  rate_ = NearestChannelRate(info_.generation, frame_length_, wanted, prefer_half);
}

void CardDevice::setSampleRate(int direction, size_t channel, double rate) {
  CheckChannel(direction, channel);
  // NaN fails the comparison, hence the negated form; infinity passes it and needs the second
  // test. Both are refused before any state changes.
  if (!(rate > 0) || !std::isfinite(rate)) {
    throw std::invalid_argument("kvqusb: a sample rate is a positive number of samples/s");
  }
  std::lock_guard<std::mutex> hold(mu_);
  // One rate serves the whole frame: the channel argument is checked but otherwise unused, so
  // setting it for channel 1 also changes channel 0.
  requested_rate_ = rate;
  ChooseRate();
  if (stream_ && stream_->active()) {
    SoapySDR::logf(SOAPY_SDR_WARNING,
                   "kvqusb: the new rate takes effect when the stream is next activated");
  }
}

double CardDevice::getSampleRate(int direction, size_t channel) const {
  CheckChannel(direction, channel);
  std::lock_guard<std::mutex> hold(mu_);
  // This is the rate chosen for the card, which may differ from the one requested. After a change
  // during streaming it already shows the new choice, while the card keeps running as last
  // configured.
  return rate_.channel_rate;
}

std::vector<double> CardDevice::listSampleRates(int direction, size_t channel) const {
  CheckChannel(direction, channel);
  std::lock_guard<std::mutex> hold(mu_);
  // Rates depend on the frame length, so the answer can change once setupStream has picked another
  // number of channels.
  if (ListsRates(info_.generation)) return ListedChannelRates(info_.generation, frame_length_);
  const RateRange range = ChannelRateRange(info_.generation, frame_length_);
  // A card with a continuous range has no list to give, so the two values are its ends, not the
  // only rates possible. getSampleRateRange tells the two cases apart.
  return {range.lowest, range.highest};
}

SoapySDR::RangeList CardDevice::getSampleRateRange(int direction, size_t channel) const {
  CheckChannel(direction, channel);
  std::lock_guard<std::mutex> hold(mu_);
  SoapySDR::RangeList ranges;
  if (ListsRates(info_.generation)) {
    // Each listed rate becomes a range of zero width, so a client sees separate points and not a
    // span it could pick from freely.
    for (double r : ListedChannelRates(info_.generation, frame_length_)) ranges.emplace_back(r, r);
  } else {
    const RateRange range = ChannelRateRange(info_.generation, frame_length_);
    ranges.emplace_back(range.lowest, range.highest);
  }
  return ranges;
}

// ------------------------------------------------------------- stream ---

std::vector<std::string> CardDevice::getStreamFormats(int direction, size_t channel) const {
  CheckChannel(direction, channel);
  return {SOAPY_SDR_S16, SOAPY_SDR_CS16, SOAPY_SDR_CF32};
}

std::string CardDevice::getNativeStreamFormat(int direction, size_t channel,
                                              double &full_scale) const {
  CheckChannel(direction, channel);
  full_scale = kFullScale;
  return SOAPY_SDR_S16;
}

SoapySDR::ArgInfoList CardDevice::getStreamArgsInfo(int direction, size_t channel) const {
  CheckChannel(direction, channel);
  SoapySDR::ArgInfo iq;
  iq.key = "iq";
  iq.name = "IQ pair";
  iq.type = SoapySDR::ArgInfo::BOOL;
  // Matches setupStream, which leaves pairing off when the argument is absent.
  iq.value = "false";
  iq.description =
      "CS16 and CF32 only. false: each channel's samples as I with Q = 0. true: one complex "
      "channel from a frame of two, channel 1 as I and channel 2 as Q (set up the stream with "
      "channel 0 alone; the card then samples two channels).";
  return {iq};
}

CardStream *CardDevice::StreamOf(SoapySDR::Stream *stream) const {
  auto *s = reinterpret_cast<CardStream *>(stream);
  // The handle is compared before it is ever dereferenced, so a foreign or already closed one
  // throws. Null needs its own test: with no stream set up, stream_.get() is null too and the two
  // would compare equal.
  if (s == nullptr || s != stream_.get()) {
    throw std::invalid_argument("kvqusb: not a stream of this device");
  }
  return s;
}

SoapySDR::Stream *CardDevice::setupStream(int direction, const std::string &format,
                                          const std::vector<size_t> &channels,
                                          const SoapySDR::Kwargs &args) {
  if (direction != SOAPY_SDR_RX) throw std::invalid_argument("kvqusb: the card only receives");
  const auto parsed = ParseSampleFormat(format);
  if (!parsed) {
    throw std::invalid_argument("kvqusb: stream format " + format +
                                " is not one of S16, CS16, CF32");
  }
  bool iq = false;
  if (auto it = args.find("iq"); it != args.end()) {
    if (it->second == "1" || it->second == "true") {
      iq = true;
    } else if (it->second != "0" && it->second != "false") {
      throw std::invalid_argument("kvqusb: stream argument iq is true or false, not '" +
                                  it->second + "'");
    }
  }
  // SoapySDR lets a client pass no channels to mean the default, which here is channel 0 alone.
  std::vector<size_t> chans = channels.empty() ? std::vector<size_t>{0} : channels;
  for (size_t i = 0; i < chans.size(); ++i) {
    // Position and channel number must agree, which rules out gaps, reordering and duplicates at
    // once: {0, 1} passes, {1}, {1, 0} and {0, 0} do not.
    if (chans[i] != i) {
      throw std::invalid_argument(
          "kvqusb: the card's channels are the samples of its frame, in order: a stream takes "
          "channels 0 to N-1");
    }
  }
  Layout layout;
  layout.format = *parsed;
  layout.iq = iq;
  // With iq the client names one channel but the card samples two, so the frame is 2 long;
  // otherwise channels {0, 1} give a frame of 2 with each channel kept separate.
  layout.frame_length = iq ? 2 : chans.size();
  if (iq && (!IsComplex(*parsed) || chans.size() != 1)) {
    throw std::invalid_argument(
        "kvqusb: iq=1 makes channel 0 a complex channel of a frame of two: CS16 or CF32, "
        "channel 0 alone");
  }
  const auto frame = static_cast<uint16_t>(layout.frame_length);
  if (!TakesFrameLength(info_.generation, frame)) {
    std::string lengths;
    const std::vector<uint16_t> allowed = FrameLengths(info_.generation);
    for (size_t i = 0; i < allowed.size(); ++i) {
      // Joins the lengths as a sentence would: three entries 1, 2 and 4 would read "1, 2 or 4".
      lengths += (i == 0 ? "" : i + 1 == allowed.size() ? " or " : ", ") + Str(allowed[i]);
    }
    throw std::invalid_argument(std::string("kvqusb: a ") + GenerationName(info_.generation) +
                                " card streams " + lengths + " channels, not " + Str(frame));
  }
  std::lock_guard<std::mutex> hold(mu_);
  // Tested under the lock, so two set-ups at the same time cannot both succeed. It is also the
  // last refusal: frame length and rate stay as they were if the call is turned down.
  if (stream_) throw std::runtime_error("kvqusb: the card has one stream, already set up");
  frame_length_ = frame;
  // The rates on offer depend on the frame length just stored, so the choice must be made again
  // after it.
  ChooseRate();
  stream_ = std::make_unique<CardStream>(layout);
  // The handle is the CardStream's own address under another type. The device keeps ownership, and
  // closeStream ends the handle's life.
  return reinterpret_cast<SoapySDR::Stream *>(stream_.get());
}

void CardDevice::closeStream(SoapySDR::Stream *stream) {
  std::lock_guard<std::mutex> hold(mu_);
  CardStream *s = StreamOf(stream);
  if (s->active()) {
    std::error_code ec;
    // Counters and losses are saved before the stream object goes, since readSensor falls back on
    // these copies.
    counters_ = s->Deactivate(ec);
    lost_samples_ = s->lost_samples();
  }
  stream_.reset();
}

size_t CardDevice::getStreamMTU(SoapySDR::Stream *stream) const {
  std::lock_guard<std::mutex> hold(mu_);
  CardStream *s = StreamOf(stream);
  // Once the stream knows its real buffer size that wins, because settings changed since then
  // apply only to the next activation.
  if (s->frames_per_buffer() != 0) return s->frames_per_buffer();
  // Not yet activated: the buffer the current settings give.
  const kvqusb::Request r = PlanRequest(info_.generation, rate_, frame_length_, settings_,
                                        info_.max_packet_size);
  // The fallback serves when the plan leaves the buffer length open.
  const uint32_t buffer = r.buffer_length.value_or(62u * 512u);
  // Buffers count samples of all channels while the MTU counts frames: 31744 samples at 3 channels
  // give 10581, the remainder dropped. The floor of 1 keeps a client from sizing its own buffer at
  // zero.
  return std::max<size_t>(1, buffer / frame_length_);
}

int CardDevice::activateStream(SoapySDR::Stream *stream, int flags, long long, size_t num_elems) {
  std::lock_guard<std::mutex> hold(mu_);
  CardStream *s = StreamOf(stream);
  if (flags != 0 || num_elems != 0) return SOAPY_SDR_NOT_SUPPORTED;  // no timed or finite bursts
  // Activating a running stream is a success that changes nothing; new settings need a
  // deactivation first.
  if (s->active()) return 0;
  const kvqusb::Request request = PlanRequest(info_.generation, rate_, frame_length_, settings_,
                                              info_.max_packet_size);
  std::error_code ec;
  // The card is configured before it is started, and an error here skips the start, so both steps
  // share the one failure path below.
  card_.configure(request, ec);
  if (!ec) s->Activate(card_, ec);
  if (ec) {
    SoapySDR::logf(SOAPY_SDR_ERROR, "kvqusb: the card did not start: %s (code %d)",
                   ec.message().c_str(), ec.value());
    return SOAPY_SDR_STREAM_ERROR;
  }
  // Cleared only after a successful start, so a failed one leaves the previous run's figures
  // readable.
  lost_samples_ = 0;
  counters_ = {};
  return 0;
}

int CardDevice::deactivateStream(SoapySDR::Stream *stream, int flags, long long) {
  std::lock_guard<std::mutex> hold(mu_);
  CardStream *s = StreamOf(stream);
  if (flags != 0) return SOAPY_SDR_NOT_SUPPORTED;
  if (!s->active()) return 0;
  std::error_code ec;
  counters_ = s->Deactivate(ec);
  // Taken after the stop, so that losses noted up to the end of the run are included.
  lost_samples_ = s->lost_samples();
  // A stop that reports an error is logged, yet the call still returns 0 and keeps the counters it
  // was given.
  if (ec) {
    SoapySDR::logf(SOAPY_SDR_WARNING, "kvqusb: the card's stop: %s (code %d)",
                   ec.message().c_str(), ec.value());
  }
  return 0;
}

// The stream calls take the stream's own lock, not the device's: a reader
// blocked in a fetch never holds up the device's other calls.
int CardDevice::readStream(SoapySDR::Stream *stream, void *const *buffs, size_t num_elems,
                           int &flags, long long &time_ns, long timeout_us) {
  CardStream *s = StreamOf(stream);
  const int result = s->Read(buffs, num_elems, flags, time_ns, timeout_us);
  // Only this code has a text worth logging in s->error(); other results, such as a timeout, go
  // back to the caller without a message.
  if (result == SOAPY_SDR_STREAM_ERROR) {
    SoapySDR::logf(SOAPY_SDR_ERROR, "kvqusb: %s", s->error().c_str());
  }
  return result;
}

size_t CardDevice::getNumDirectAccessBuffers(SoapySDR::Stream *stream) {
  return StreamOf(stream)->direct_buffers();
}

int CardDevice::getDirectAccessBufferAddrs(SoapySDR::Stream *stream, size_t handle,
                                           void **buffs) {
  void *address = StreamOf(stream)->BufferAddress(handle);
  // A null address is how the stream says it has no such buffer. Only buffs[0] is written on
  // success, and buffs is left untouched on refusal.
  if (address == nullptr) return SOAPY_SDR_NOT_SUPPORTED;
  buffs[0] = address;
  return 0;
}

int CardDevice::acquireReadBuffer(SoapySDR::Stream *stream, size_t &handle, const void **buffs,
                                  int &flags, long long &time_ns, long timeout_us) {
  CardStream *s = StreamOf(stream);
  // Pairs with releaseReadBuffer: the handle filled in here is the one to give back there.
  const int result = s->Acquire(handle, buffs, flags, time_ns, timeout_us);
  if (result == SOAPY_SDR_STREAM_ERROR) {
    SoapySDR::logf(SOAPY_SDR_ERROR, "kvqusb: %s", s->error().c_str());
  }
  return result;
}

void CardDevice::releaseReadBuffer(SoapySDR::Stream *stream, size_t handle) {
  StreamOf(stream)->Release(handle);
}

// ---------------------------------------------------- settings, sensors ---

SoapySDR::ArgInfoList CardDevice::getSettingInfo() const {
  std::lock_guard<std::mutex> hold(mu_);
  SoapySDR::ArgInfoList list;
  list.push_back(Setting("packet_size", "Packet size",
                         "Samples per USB packet; 0: the card's optimal (V2.x: the link's "
                         "largest). Takes effect at the next activation.",
                         Str(settings_.packet_size), kLargestPacket));
  list.push_back(Setting("buffer_length", "Buffer length",
                         "Samples per buffer, all channels; 0: about a sixteenth of a second of "
                         "the stream (V1.x: the card's optimal). Takes effect at the next "
                         "activation.",
                         Str(settings_.buffer_length), kLargestBuffer));
  // writeSetting and readSetting apply the same test, so a key that is not listed for a card is
  // also refused as unknown.
  if (HasStreamOptions(info_.generation)) {
    list.push_back(Setting("stream_flags", "Stream option byte",
                           "The V2.x card's stream flags; bit 2 (halves the stream) follows the "
                           "sample rate chosen and bit 3 the channel count.",
                           Str(settings_.stream_flags), 255));
    list.push_back(Setting("stream_option1", "Stream option 1", "Sent to the card as it is.",
                           Str(settings_.stream_option1), 255));
    list.push_back(Setting("stream_option2", "Stream option 2", "Sent to the card as it is.",
                           Str(settings_.stream_option2), 255));
  }
  return list;
}

void CardDevice::writeSetting(const std::string &key, const std::string &value) {
  std::lock_guard<std::mutex> hold(mu_);
  const bool v2 = HasStreamOptions(info_.generation);
  if (key == "packet_size") {
    // ParseSetting throws before the assignment, so a bad value leaves the old setting in place.
    // The new one reaches the card through PlanRequest at activation.
    settings_.packet_size = ParseSetting(key, value, kLargestPacket);
  } else if (key == "buffer_length") {
    settings_.buffer_length = ParseSetting(key, value, kLargestBuffer);
  } else if (v2 && key == "stream_flags") {
    // The limit of 255 is what makes the narrowing to one byte lossless; the two option bytes
    // below rely on it as well.
    settings_.stream_flags = static_cast<uint8_t>(ParseSetting(key, value, 255));
    // The flags carry the half-rate bit that ChooseRate looks at, so the rate must be chosen
    // again. The other settings play no part in that choice.
    ChooseRate();
  } else if (v2 && key == "stream_option1") {
    settings_.stream_option1 = static_cast<uint8_t>(ParseSetting(key, value, 255));
  } else if (v2 && key == "stream_option2") {
    settings_.stream_option2 = static_cast<uint8_t>(ParseSetting(key, value, 255));
  } else {
    throw std::invalid_argument("kvqusb: no setting " + key);
  }
}

std::string CardDevice::readSetting(const std::string &key) const {
  std::lock_guard<std::mutex> hold(mu_);
  const bool v2 = HasStreamOptions(info_.generation);
  if (key == "packet_size") return Str(settings_.packet_size);
  if (key == "buffer_length") return Str(settings_.buffer_length);
  if (v2 && key == "stream_flags") return Str(settings_.stream_flags);
  if (v2 && key == "stream_option1") return Str(settings_.stream_option1);
  if (v2 && key == "stream_option2") return Str(settings_.stream_option2);
  throw std::invalid_argument("kvqusb: no setting " + key);
}

std::vector<std::string> CardDevice::listSensors() const {
  // The same keys are spelled out in getSensorInfo and readSensor, which throw for others; a new
  // sensor needs an entry in all three.
  return {"lost_samples", "card_samples_sent", "card_samples_dropped",
          "driver_samples_received", "driver_samples_lost"};
}

SoapySDR::ArgInfo CardDevice::getSensorInfo(const std::string &key) const {
  if (key == "lost_samples") {
    return Sensor(key, "Lost samples",
                  "Samples of the stream (all channels) lost to overruns: what the driver "
                  "overwrote and what the stream passed over to resume at the card's live "
                  "edge; counted while the stream runs");
  }
  if (key == "card_samples_sent") {
    return Sensor(key, "Card: samples sent", "The card's first counter, from the last stop");
  }
  if (key == "card_samples_dropped") {
    return Sensor(key, "Card: samples dropped", "The card's second counter, from the last stop");
  }
  if (key == "driver_samples_received") {
    return Sensor(key, "Driver: samples received",
                  "The driver's first counter, from the last stop");
  }
  if (key == "driver_samples_lost") {
    return Sensor(key, "Driver: samples lost",
                  "Samples the driver's ring overwrote before they were read, from the last "
                  "stop");
  }
  throw std::invalid_argument("kvqusb: no sensor " + key);
}

std::string CardDevice::readSensor(const std::string &key) const {
  std::lock_guard<std::mutex> hold(mu_);
  if (key == "lost_samples") {
    // A running stream is asked directly, so the figure grows as it runs; otherwise the copy from
    // the last stop is given.
    return Str(stream_ && stream_->active() ? stream_->lost_samples() : lost_samples_);
  }
  // These four come from the last stop. Activation clears them, so they read 0 during a run and
  // change only when the stream is stopped or closed.
  if (key == "card_samples_sent") return Str(counters_.card_count1);
  if (key == "card_samples_dropped") return Str(counters_.card_count2);
  if (key == "driver_samples_received") return Str(counters_.driver_count1);
  if (key == "driver_samples_lost") return Str(counters_.driver_count2);
  throw std::invalid_argument("kvqusb: no sensor " + key);
}

}  // namespace kvqsoapy
