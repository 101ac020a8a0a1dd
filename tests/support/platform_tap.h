// A platform that passes every call on to another one and watches the
// device-control requests on the way: what the library handed the driver
// (handles, buffers and sizes, which the simulated card's log does not keep),
// and, where a test needs a value the simulated card would not produce, a
// hook that rewrites the driver's answer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/forwarding_platform.h"

namespace kvq::testing {

class PlatformTap : public ForwardingPlatform {
 public:
  struct Call {
    Handle handle;
    uint32_t code;
    const void *in;
    uint32_t in_size;
    void *out;
    uint32_t out_size;
  };
  // Runs after a successful request; may change the answer and its count.
  using AnswerHook = std::function<void(const Call &, uint32_t *bytes_returned)>;

  explicit PlatformTap(Platform &inner) : ForwardingPlatform(inner) {}

  const std::vector<Call> &calls() const { return calls_; }
  // Every member call of any kind, device-control requests included.
  int platform_calls() const { return platform_calls_; }
  void Reset() {
    calls_.clear();
    platform_calls_ = 0;
  }
  void set_answer_hook(AnswerHook hook) { hook_ = std::move(hook); }

  bool DeviceIoControl(Handle handle, uint32_t code, const void *in, uint32_t in_size, void *out,
                       uint32_t out_size, uint32_t *bytes_returned) override {
    Observe();
    const Call call{handle, code, in, in_size, out, out_size};
    calls_.push_back(call);
    const bool ok =
        inner().DeviceIoControl(handle, code, in, in_size, out, out_size, bytes_returned);
    if (ok && hook_) hook_(call, bytes_returned);
    return ok;
  }

 protected:
  void Observe() override { ++platform_calls_; }

 private:
  std::vector<Call> calls_;
  int platform_calls_ = 0;
  AnswerHook hook_;
};

}  // namespace kvq::testing
