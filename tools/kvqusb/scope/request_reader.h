// One connection's requests as their bytes arrive: Beast's parser with the
// size limits (headers 8 KiB, bodies 1 KiB), the deadline by which a
// request must have arrived whole, and the refusals that end a connection.
// A refusal is an error page, after which nothing more is read, so bytes
// that follow a request the server cannot delimit are never taken for a
// request of their own:
// - malformed HTTP: 400; headers too large: 431; a body too large: 413;
// - any Transfer-Encoding (`xchunked`, `gzip, chunked`, plain `chunked`):
//   400 before a byte of its body is read, since no request the scope
//   answers has such a body and an unknown coding leaves its end unknown;
// - a request not complete by the deadline: 408 when some of it came, and
//   a quiet close for a connection that sent nothing (an idle keep-alive).
// Time is passed in, so the rules are tested and fuzzed without waiting.
#pragma once

#include <boost/beast/http.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "http_handler.h"

namespace kvqscope {

inline constexpr size_t kHeaderLimit = 8192;
inline constexpr size_t kBodyLimit = 1024;
// From the start of waiting for a request to its last byte.
inline constexpr std::chrono::seconds kRequestDeadline{10};

class RequestReader {
 public:
  using Clock = std::chrono::steady_clock;

  struct Step {
    enum class Kind {
      kNeedMore,  // nothing to do until more bytes come or the deadline
      kRequest,   // a whole request: Take() it
      kRefuse,    // write `response`, then close
      kClose,     // close without a word
    };
    Kind kind = Kind::kNeedMore;
    Response response;
  };

  // Starts waiting for a request at `now`.
  explicit RequestReader(Clock::time_point now) { Begin(now); }
  // After a response on a connection that stays open: the next request.
  void Begin(Clock::time_point now);

  // The bytes received and not yet used, at `now` (those not used last time
  // first, then what came since); *used says how many the parser took (the
  // rest stays for the next call, or belongs to the next request).
  Step Feed(std::string_view bytes, Clock::time_point now, size_t *used);
  // What to do once the deadline has passed without a whole request.
  Step Expire();
  Clock::time_point deadline() const { return deadline_; }
  // Whether the request being read is a HEAD request (known once its
  // header has come), whose answers carry no body.
  bool head() const;

  Request Take();

 private:
  std::optional<http::request_parser<http::string_body>> parser_;
  Clock::time_point deadline_;
  bool got_bytes_ = false;
  bool header_checked_ = false;
  size_t held_ = 0;  // bytes shown to the parser that it wants more after
};

}  // namespace kvqscope
