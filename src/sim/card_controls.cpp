/*
 * Applies a test's armed faults around opens and device-control requests. CheckRequest runs before
 * a request and can refuse it or cap its answer; AfterRequest then edits the answer and tells the
 * model that a stream began or ended. Asking a rule may use it up, so each check belongs to
 * exactly one request.
 */
#include "sim/card_controls.h"

#include <cstring>
#include <limits>
#include <vector>

#include "protocol/driver_interface.h"
#include "protocol/system_errors.h"

namespace kvq::sim {
namespace {

constexpr uint32_t kNoLimit = std::numeric_limits<uint32_t>::max();

std::string PipeName(int pipe) { return pipe < 0 ? "" : kPipeNames[pipe]; }

}  // namespace

uint32_t CardControls::OpenFault(int pipe) {
  if (!model_.plugged()) return kErrorFileNotFound;
  return fail_open_.Take(PipeName(pipe), "*").value_or(0);
}

uint32_t CardControls::CheckRequest(uint64_t plug, int pipe, uint32_t code, const uint8_t *in,
                                    uint32_t in_size, uint32_t *limit) {
  // A null input is logged as empty, so no range is built from a null pointer and a nonzero
  // length.
  if (in == nullptr) in_size = 0;
  // Logged before the presence and fault checks, so that refused requests appear in the log too.
  if (log_.on()) log_.AddRequest({PipeName(pipe), code, std::vector<uint8_t>(in, in + in_size)});
  *limit = kNoLimit;
  if (!model_.Alive(plug)) return kErrorDeviceNotConnected;
  if (!fail_request_.empty()) {
    // A request that fails here returns before the shortening rules are asked, so it uses none of
    // them up.
    if (auto fault = fail_request_.Take(code, SimulatedCard::kAnyRequest)) return *fault;
  }
  if (!shorten_.empty()) *limit = shorten_.Take(code, SimulatedCard::kAnyRequest).value_or(kNoLimit);
  return 0;
}

void CardControls::AfterRequest(uint32_t code, uint8_t *out, uint32_t /*out_size*/) {
  switch (code) {
    case IOCTL_GET_READY:
      if (!model_.Poll()) out[0] = 0;
      break;
    case IOCTL_STREAM_BEGIN: model_.StreamBegun(); break;
    case IOCTL_STREAM_END: model_.StreamEnded(); break;
    case IOCTL_GET_INFO:
      if (info_override_) std::memcpy(out, info_words_, sizeof info_words_);
      break;
    default: break;
  }
}

void CardControls::FailRequest(uint32_t code, uint32_t error, int times, int skip) {
  fail_request_.Add(code, error, times, skip);
}

void CardControls::FailOpen(const std::string &pipe, uint32_t error, int times, int skip) {
  fail_open_.Add(pipe, error, times, skip);
}

void CardControls::ShortenReply(uint32_t code, uint32_t bytes, int times, int skip) {
  shorten_.Add(code, bytes, times, skip);
}

void CardControls::SetInfoWords(uint32_t word0, uint32_t word1) {
  info_override_ = true;
  info_words_[0] = word0;
  info_words_[1] = word1;
}

}  // namespace kvq::sim
