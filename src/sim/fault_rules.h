// The faults a test asks a simulated card for: "the next N events of this
// kind go wrong, after S have gone through".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvq::sim {

template <typename Key>
class FaultRules {
 public:
  // `times` < 0: for ever. `matches_all`: the key that matches every event.
  void Add(Key key, uint32_t value, int times, int skip) {
    if (times != 0) rules_.push_back({std::move(key), value, times, skip});
  }

  // The value of the rule that fires for this event, if any. The oldest rule
  // for the key decides; it is dropped once it has fired `times` times.
  std::optional<uint32_t> Take(const Key &key, const Key &matches_all) {
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
      if (!(it->key == key || it->key == matches_all)) continue;
      if (it->skip > 0) {
        --it->skip;
        return std::nullopt;
      }
      uint32_t value = it->value;
      if (it->times > 0 && --it->times == 0) rules_.erase(it);
      return value;
    }
    return std::nullopt;
  }

  void Clear() { rules_.clear(); }
  bool empty() const { return rules_.empty(); }

 private:
  struct Rule {
    Key key;
    uint32_t value;
    int times;
    int skip;
  };
  std::vector<Rule> rules_;
};

}  // namespace kvq::sim
