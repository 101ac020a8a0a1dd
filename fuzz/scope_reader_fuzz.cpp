// The scope's request reader on arbitrary bytes arriving in arbitrary
// pieces at arbitrary times: the deadline by which a request must have come
// whole, the size limits and the transfer codings. Each step of the input is
// a pause (a byte, in 100 ms), a length (a byte) and that many bytes.
// Whatever comes:
// - no request is taken at or after its deadline, and a deadline that
//   passes answers 408 when some of the request came, else a quiet close;
// - a refusal is a 4xx that closes the connection, and nothing after it is
//   read;
// - a request taken carries no Transfer-Encoding;
// - the bytes held for a request never exceed the limits, and the reader
//   moves on to pipelined requests, each with a deadline of its own.
#include <chrono>
#include <string>

#include "byte_source.h"
#include "fuzz_target.h"
#include "request_reader.h"

namespace {

using kvq::fuzz::ByteSource;
using kvqscope::RequestReader;
using Kind = RequestReader::Step::Kind;
namespace http = boost::beast::http;

void CheckRefusal(const RequestReader::Step &step) {
  const unsigned status = static_cast<unsigned>(step.response.result());
  FUZZ_CHECK(status >= 400 && status < 500);
  FUZZ_CHECK(!step.response.keep_alive());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ByteSource in(data, size);
  RequestReader::Clock::time_point now{};
  RequestReader reader(now);
  std::string pending;
  bool got_bytes = false;
  int requests = 0;
  while (!in.empty()) {
    now += std::chrono::milliseconds(100) * in.Byte();
    std::string chunk(in.Byte(), '\0');
    chunk.resize(in.Take(chunk.data(), chunk.size()));
    if (now >= reader.deadline()) {
      const RequestReader::Step late = reader.Expire();
      if (got_bytes || !pending.empty()) {
        FUZZ_CHECK(late.kind == Kind::kRefuse);
        FUZZ_CHECK(late.response.result() == http::status::request_timeout);
      } else {
        FUZZ_CHECK(late.kind == Kind::kClose);
      }
      return 0;
    }
    pending += chunk;
    for (;;) {
      size_t used = 0;
      const RequestReader::Step step = reader.Feed(pending, now, &used);
      FUZZ_CHECK(used <= pending.size());
      if (used > 0 || !pending.empty()) got_bytes = true;
      pending.erase(0, used);
      if (step.kind == Kind::kRefuse) {
        CheckRefusal(step);
        return 0;  // the connection closes: nothing more is read
      }
      FUZZ_CHECK(step.kind != Kind::kClose);
      if (step.kind == Kind::kNeedMore) {
        // What waits for more stays within what a request may hold.
        FUZZ_CHECK(pending.size() <= kvqscope::kHeaderLimit + kvqscope::kBodyLimit + 256);
        break;
      }
      FUZZ_CHECK(now < reader.deadline());
      const kvqscope::Request request = reader.Take();
      FUZZ_CHECK(request.count(http::field::transfer_encoding) == 0);
      FUZZ_CHECK(request.body().size() <= kvqscope::kBodyLimit);
      ++requests;
      reader.Begin(now);
      got_bytes = false;
      if (pending.empty()) break;
    }
  }
  (void)requests;
  return 0;
}
