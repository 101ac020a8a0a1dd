// What reached a simulated card, for a test to look at: the driver's
// requests (kept by its test controls) and the command packets that crossed
// PIPE00 (kept by its USB side). On for cards a test adds; production
// switches it off. Each log keeps its newest half once it reaches a million
// entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/simulated_card.h"

namespace kvq::sim {

class CardLog {
 public:
  bool on() const { return on_; }
  void Enable(bool on) { on_ = on; }

  void AddRequest(Request request) {
    KeepNewestHalf(&requests_);
    requests_.push_back(std::move(request));
  }
  void AddCommand(const uint8_t *data, uint32_t length) {
    KeepNewestHalf(&commands_);
    commands_.emplace_back(data, data + length);
  }
  void Clear() {
    requests_.clear();
    commands_.clear();
  }

  const std::vector<Request> &requests() const { return requests_; }
  const std::vector<std::vector<uint8_t>> &commands() const { return commands_; }

 private:
  static constexpr size_t kMaxEntries = size_t{1} << 20;

  template <typename T>
  static void KeepNewestHalf(std::vector<T> *log) {
    if (log->size() >= kMaxEntries) {
      log->erase(log->begin(), log->begin() + static_cast<std::ptrdiff_t>(log->size() / 2));
    }
  }

  bool on_ = true;
  std::vector<Request> requests_;
  std::vector<std::vector<uint8_t>> commands_;
};

}  // namespace kvq::sim
