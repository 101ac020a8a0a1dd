// A simulated card's request-level test controls: the rules a test arms on
// the driver's device-control requests (an open or a request that fails, an
// answer cut short, the information words replaced), the request log, and
// how the requests meet the card's ready rule. The bus's request taps ask
// them before and after every request the device host passes to the driver.
#pragma once

#include <cstdint>
#include <string>

#include "sim/card_log.h"
#include "sim/card_model.h"
#include "sim/fault_rules.h"

namespace kvq::sim {

class CardControls {
 public:
  CardControls(CardModel &model, CardLog &log) : model_(model), log_(log) {}

  // No rule armed: every request goes through as it is (the log and the
  // card's presence still have their say).
  bool quiet() const { return fail_request_.empty() && shorten_.empty(); }

  // 0, or the error the open of `pipe` fails with.
  uint32_t OpenFault(int pipe);
  void Opened() { ++open_handles_; }
  void Closed() { --open_handles_; }
  int open_handles() const { return open_handles_; }
  // Before a request: 0 or the error it fails with, *limit the bytes it may
  // report. Logs it when the log is on.
  uint32_t CheckRequest(uint64_t plug, int pipe, uint32_t code, const uint8_t *in,
                        uint32_t in_size, uint32_t *limit);
  // After a request: its answer as the rules change it.
  void AfterRequest(uint32_t code, uint8_t *out, uint32_t out_size);

  void FailRequest(uint32_t code, uint32_t error, int times, int skip);
  void FailOpen(const std::string &pipe, uint32_t error, int times, int skip);
  void ShortenReply(uint32_t code, uint32_t bytes, int times, int skip);
  void SetInfoWords(uint32_t word0, uint32_t word1);

 private:
  FaultRules<uint32_t> fail_request_;
  FaultRules<uint32_t> shorten_;
  CardModel &model_;
  CardLog &log_;
  FaultRules<std::string> fail_open_;
  bool info_override_ = false;
  uint32_t info_words_[2] = {};
  int open_handles_ = 0;
};

}  // namespace kvq::sim
