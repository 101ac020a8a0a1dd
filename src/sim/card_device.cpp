#include "sim/card_device.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "protocol/firmware_protocol.h"

namespace kvq::sim {
namespace {

constexpr size_t kMaxLogEntries = 1u << 20;
constexpr uint32_t kNoLimit = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kAnyOpcode = 0x100;  // matches no opcode: ForceStatus is per opcode

// The pipe a request belongs on.
int PipeOf(uint32_t code) {
  switch (code) {
    case IOCTL_GET_INFO:
    case IOCTL_WRITE_COMMAND:
    case IOCTL_GET_READY: return 0;
    case IOCTL_READ_REPLY: return 1;
    case IOCTL_STREAM_BEGIN:
    case IOCTL_STREAM_END:
    case IOCTL_READ_BUFFER:
    case IOCTL_READ_LAST_BUFFER: return 2;
    default: return kDevicePath;
  }
}

std::string PipeName(int pipe) { return pipe == kDevicePath ? "" : kPipeNames[pipe]; }

template <typename T>
void KeepNewestHalf(std::vector<T> *log) {
  if (log->size() >= kMaxLogEntries) {
    log->erase(log->begin(), log->begin() + static_cast<std::ptrdiff_t>(log->size() / 2));
  }
}

class PipeFile : public DeviceFile {
 public:
  PipeFile(std::shared_ptr<CardDevice> card, int pipe, uint64_t plug)
      : card_(std::move(card)), pipe_(pipe), plug_(plug) {}
  ~PipeFile() override { card_->Closed(pipe_); }
  uint32_t Control(uint32_t code, const void *in, uint32_t in_size, void *out, uint32_t out_size,
                   uint32_t *bytes_returned) override {
    return card_->Control(pipe_, plug_, code, in, in_size, out, out_size, bytes_returned);
  }

 private:
  std::shared_ptr<CardDevice> card_;
  int pipe_;
  uint64_t plug_;
};

}  // namespace

CardDevice::CardDevice(const CardSettings &settings, std::string path, Clock &clock)
    : settings_(settings),
      path_(std::move(path)),
      clock_(clock),
      firmware_(settings_, clock),
      ring_(std::max<uint32_t>(settings.ring, 1)),
      info_words_{kDriverVersion, settings.high_speed ? 1u : 0u} {}

std::unique_ptr<DeviceFile> CardDevice::Open(int pipe, uint32_t *error) {
  if (!plugged_) {
    *error = kErrorFileNotFound;
    return nullptr;
  }
  if (auto fault = fail_open_.Take(PipeName(pipe), "*")) {
    *error = *fault;
    return nullptr;
  }
  ++open_handles_;
  if (pipe == 2) ++stream_handles_;
  return std::make_unique<PipeFile>(shared_from_this(), pipe, plug_);
}

void CardDevice::Closed(int pipe) {
  --open_handles_;
  // Closing the last handle on the stream pipe cancels the driver's stream.
  if (pipe == 2 && --stream_handles_ == 0) ring_.Abort();
}

void CardDevice::Log(int pipe, uint32_t code, const uint8_t *in, uint32_t in_size) {
  if (!logging_) return;
  KeepNewestHalf(&requests_);
  requests_.push_back({PipeName(pipe), code, std::vector<uint8_t>(in, in + in_size)});
}

uint32_t CardDevice::Control(int pipe, uint64_t plug, uint32_t code, const void *in, uint32_t in_size,
                          void *out, uint32_t out_size, uint32_t *returned) {
  const auto *input = static_cast<const uint8_t *>(in);
  if (input == nullptr) in_size = 0;
  if (out == nullptr) out_size = 0;
  *returned = 0;
  Log(pipe, code, input, in_size);
  if (!plugged_ || plug != plug_) return kErrorDeviceNotConnected;
  if (auto fault = fail_request_.Take(code, kAnyRequest)) return *fault;
  uint32_t limit = shorten_.Take(code, kAnyRequest).value_or(kNoLimit);
  if (PipeOf(code) != pipe || pipe == kDevicePath) return kErrorInvalidFunction;
  if (code == IOCTL_READ_BUFFER || code == IOCTL_READ_LAST_BUFFER) {
    return ring_.Read(code == IOCTL_READ_LAST_BUFFER, firmware_.stream(), clock_,
                      static_cast<uint8_t *>(out), out_size, limit, returned);
  }
  Answer answer;
  uint32_t error = Dispatch(code, input, in_size, out_size, &answer);
  if (error != 0) return error;
  uint32_t written = std::min(answer.written, limit);
  if (written > 0) std::memcpy(out, answer.bytes, written);
  *returned = std::min(answer.reported, limit);
  return 0;
}

uint32_t CardDevice::Dispatch(uint32_t code, const uint8_t *in, uint32_t in_size, uint32_t out_size,
                           Answer *answer) {
  switch (code) {
    case IOCTL_GET_INFO:
      if (in_size != kInfoBlockSize || out_size != kInfoBlockSize) return kErrorInvalidParameter;
      std::memcpy(answer->bytes, info_words_, sizeof info_words_);
      answer->written = answer->reported = kInfoBlockSize;
      return 0;
    case IOCTL_WRITE_COMMAND: return WriteCommand(in, in_size, answer);
    case IOCTL_READ_REPLY: return ReadReply(out_size, answer);
    case IOCTL_GET_READY:
      if (in_size != kReadyBlockSize || out_size != kReadyBlockSize) return kErrorInvalidParameter;
      return GetReady(in, answer);
    case IOCTL_STREAM_BEGIN:
    case IOCTL_STREAM_END: {
      if (in_size != sizeof(StreamBlock) || out_size != sizeof(StreamBlock)) {
        return kErrorInvalidParameter;
      }
      StreamBlock block;
      std::memcpy(&block, in, sizeof block);
      if (code == IOCTL_STREAM_BEGIN) {
        uint32_t error = ring_.Begin(block, &block);
        if (error != 0) return error;
        begun_at_ = clock_.NowMicros();
        polls_ = 0;
      } else {
        ring_.End(firmware_.stream(), clock_.NowMicros(), &block);
      }
      std::memcpy(answer->bytes, &block, sizeof block);
      answer->written = answer->reported = sizeof block;
      return 0;
    }
    default: return kErrorInvalidFunction;
  }
}

uint32_t CardDevice::WriteCommand(const uint8_t *in, uint32_t in_size, Answer *answer) {
  if (in_size == 0 || in_size > kMaxCommandSize) return kErrorInvalidParameter;
  if (logging_) {
    KeepNewestHalf(&commands_);
    commands_.emplace_back(in, in + in_size);
  }
  std::optional<uint32_t> forced;
  if (in_size >= 2) forced = force_status_.Take(in[1], kAnyOpcode);
  int status = forced ? static_cast<int>(*forced) : 0;
  // The card holds the answer to its newest command only: a reply that was
  // never read is dropped by the next command, so a failed read cannot leave
  // every later command reading its predecessor's answer.
  replies_.clear();
  Reply reply;
  if (firmware_.Handle(in, in_size, forced ? &status : nullptr, &reply)) replies_.push_back(reply);
  // The packet goes to the card; nothing comes back into the output buffer.
  answer->reported = 0;
  return 0;
}

uint32_t CardDevice::ReadReply(uint32_t out_size, Answer *answer) {
  if (out_size == 0) return kErrorInvalidParameter;
  if (replies_.empty()) return kErrorIoDevice;
  const Reply &reply = replies_.front();
  uint32_t n = std::min(reply.size, out_size);
  std::memcpy(answer->bytes, reply.bytes.data(), n);
  answer->written = answer->reported = n;
  replies_.pop_front();
  return 0;
}

uint32_t CardDevice::GetReady(const uint8_t *in, Answer *answer) {
  ++polls_;
  std::memcpy(answer->bytes, in, kReadyBlockSize);
  answer->bytes[0] = Ready() ? 1 : 0;
  answer->written = answer->reported = kReadyBlockSize;
  return 0;
}

bool CardDevice::Ready() const {
  if (settings_.generation == 1) return true;
  if (!ring_.begun()) return false;
  switch (ready_mode_) {
    case ReadyMode::kNever: return false;
    case ReadyMode::kAtPoll: return polls_ >= ready_poll_;
    case ReadyMode::kAfterMillis:
      return clock_.NowMicros() - begun_at_ >= uint64_t{ready_millis_} * 1000;
  }
  return false;
}

void CardDevice::FailRequest(uint32_t code, uint32_t error, int times, int skip) {
  fail_request_.Add(code, error, times, skip);
}

void CardDevice::FailOpen(const std::string &pipe, uint32_t error, int times, int skip) {
  fail_open_.Add(pipe, error, times, skip);
}

void CardDevice::ShortenReply(uint32_t code, uint32_t bytes, int times, int skip) {
  shorten_.Add(code, bytes, times, skip);
}

void CardDevice::ForceStatus(uint8_t opcode, uint8_t status, int times) {
  force_status_.Add(opcode, status, times, 0);
}

void CardDevice::ReadyAtPoll(int poll) {
  ready_mode_ = ReadyMode::kAtPoll;
  ready_poll_ = poll;
}

void CardDevice::NeverReady() { ready_mode_ = ReadyMode::kNever; }

void CardDevice::ReadyAfterMillis(uint32_t millis) {
  ready_mode_ = ReadyMode::kAfterMillis;
  ready_millis_ = millis;
}

void CardDevice::SetInfoWords(uint32_t word0, uint32_t word1) {
  info_words_[0] = word0;
  info_words_[1] = word1;
}

void CardDevice::Unplug() {
  plugged_ = false;
  ++plug_;
  firmware_.PowerCycle();
  ring_.Abort();
  replies_.clear();
}

void CardDevice::Replug() { plugged_ = true; }

void CardDevice::ClearLog() {
  requests_.clear();
  commands_.clear();
}

std::vector<uint8_t> CardDevice::eeprom() const {
  const auto &area = firmware_.identity().eeprom;
  return {area.begin(), area.end()};
}

void CardDevice::set_eeprom(const std::vector<uint8_t> &bytes) {
  auto &area = firmware_.identity().eeprom;
  area.fill(0xFF);
  std::copy_n(bytes.begin(), std::min(bytes.size(), area.size()), area.begin());
  firmware_.Persist();
}

std::vector<uint8_t> CardDevice::port_block(uint8_t port) const {
  const auto &blocks = firmware_.identity().port_blocks;
  auto it = blocks.find(port);
  return it == blocks.end() ? std::vector<uint8_t>{} : it->second;
}

}  // namespace kvq::sim
