#include "driver/command_pipes.h"

#include <algorithm>
#include <cstring>

#include "driver/card_driver.h"
#include "protocol/driver_interface.h"
#include "protocol/little_endian.h"
#include "protocol/system_errors.h"

namespace kvq::driver {
namespace {

// A reply nobody read (the start's: the card answers every command) may
// still be on its way; the next command waits this long for it before it
// goes out, so that it cannot answer that command. A controller that moves
// bulk packets once per frame or timer tick (dummy_hcd: a jiffy, up to 4 ms)
// delivers it well after a millisecond; a reply that is there comes at once,
// so the wait costs time only when the card sent none.
constexpr uint32_t kDrainTimeoutMs = 50;
constexpr int kMaxDrainedReplies = 1;

}  // namespace

CommandPipes::CommandPipes(CardLink &link, uint8_t command_endpoint, uint8_t reply_endpoint,
                           const CardProfile *profile, uint32_t version_word, bool high_speed)
    : link_(link),
      command_endpoint_(command_endpoint),
      reply_endpoint_(reply_endpoint),
      profile_(profile),
      version_word_(version_word),
      high_speed_(high_speed) {}

uint32_t CommandPipes::Write(const uint8_t *in, uint32_t in_size) {
  if (in_size == 0 || in_size > kMaxCommandSize) return kErrorInvalidParameter;
  UsbTransport &transport = link_.transport();
  // A reply that nobody read (the start's, or one that came too late) must
  // not answer this command.
  if (reply_owed_) {
    uint8_t stale[kReplySize];
    for (int i = 0; i < kMaxDrainedReplies; ++i) {
      TransferResult drained = transport.BulkIn(reply_endpoint_, stale, sizeof stale, kDrainTimeoutMs);
      if (drained.status == TransferStatus::kNoDevice) return link_.Failure(drained.status);
      // A halt on the reply pipe would fail this command's own reply.
      link_.ClearHaltAfter(reply_endpoint_, drained.status);
      if (drained.status != TransferStatus::kCompleted) break;
    }
    reply_owed_ = false;
  }
  // The stream the card is being programmed for, once it accepts.
  parameters_sent_ =
      profile_ != nullptr ? DecodeSetParameters(*profile_, in, in_size) : std::nullopt;
  TransferResult sent = transport.BulkOut(command_endpoint_, in, in_size, kCommandTimeoutMs);
  link_.ClearHaltAfter(command_endpoint_, sent.status);
  if (sent.status != TransferStatus::kCompleted) return link_.Failure(sent.status);
  if (sent.actual_length != in_size) return kErrorIoDevice;
  reply_owed_ = true;
  return 0;
}

uint32_t CommandPipes::ReadReply(uint8_t *out, uint32_t out_size, uint32_t *returned) {
  if (out_size == 0) return kErrorInvalidParameter;
  uint8_t reply[kReplySize];
  TransferResult got =
      link_.transport().BulkIn(reply_endpoint_, reply, sizeof reply, kCommandTimeoutMs);
  link_.ClearHaltAfter(reply_endpoint_, got.status);
  if (got.status != TransferStatus::kCompleted) return link_.Failure(got.status);
  // The newest command's reply was read (or it never comes): either way
  // nothing more is owed for it.
  reply_owed_ = false;
  if (got.actual_length == 0) return kErrorIoDevice;
  if (parameters_sent_) {
    if (reply[0] == 0) {
      std::lock_guard<std::mutex> hold(link_.memory().mu);
      link_.memory().programmed = parameters_sent_;
    }
    parameters_sent_.reset();
  }
  uint32_t n = std::min(got.actual_length, out_size);
  std::memcpy(out, reply, n);
  *returned = n;
  return 0;
}

uint32_t CommandPipes::Info(uint32_t in_size, uint8_t *out, uint32_t out_size,
                            uint32_t *returned) {
  if (in_size != kInfoBlockSize || out_size != kInfoBlockSize) return kErrorInvalidParameter;
  TransferStatus alive = link_.transport().GetStatus();
  if (alive != TransferStatus::kCompleted) return link_.Failure(alive);
  uint8_t words[kInfoBlockSize];
  StoreLe32(words, version_word_);
  StoreLe32(words + 4, high_speed_ ? 1u : 0u);
  std::memcpy(out, words, sizeof words);
  *returned = kInfoBlockSize;
  return 0;
}

}  // namespace kvq::driver
