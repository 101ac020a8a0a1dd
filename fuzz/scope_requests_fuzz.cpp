// The scope's request handling on arbitrary bytes. The first byte chooses:
// even, the rest is what a client sent on a new connection, parsed as the
// server parses it and answered by the request policy; odd, the rest is a
// WebSocket message from a page with (byte / 2) % 4 + 1 channels. Besides
// never crashing, nothing may be served for a foreign Host, no socket opened
// for a foreign Origin, every refusal closes the connection, and every view
// that is accepted lies within its limits.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <string>
#include <string_view>

#include "fuzz_target.h"
#include "http_handler.h"
#include "view.h"

namespace {

namespace http = boost::beast::http;
using kvqscope::RequestPolicy;

void CheckRequest(std::string_view bytes) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(8192);
  parser.body_limit(1024);
  parser.eager(true);
  boost::system::error_code error;
  size_t used = 0;
  while (used < bytes.size() && !parser.is_done()) {
    const size_t n =
        parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), error);
    if (error == http::error::need_more) break;
    if (error) return;  // the server answers 400 and closes
    if (n == 0) break;
    used += n;
  }
  if (!parser.is_done()) return;
  const kvqscope::Request &request = parser.get();
  static const RequestPolicy policy(boost::asio::ip::make_address("127.0.0.1"), 8088);
  RequestPolicy::Answer answer = policy.Handle(request);
  const auto host = request.find(http::field::host);
  const std::string host_value =
      host == request.end() ? std::string() : std::string(host->value());
  const bool served = answer.upgrade || answer.response.result() == http::status::ok;
  if (served) {
    FUZZ_CHECK(request.count(http::field::host) == 1);
    FUZZ_CHECK(policy.HostAllowed(host_value));
  }
  if (answer.upgrade) {
    const auto origin = request.find(http::field::origin);
    FUZZ_CHECK(origin != request.end());
    FUZZ_CHECK(RequestPolicy::OriginAllowed(std::string(origin->value()), host_value));
    FUZZ_CHECK(std::string_view(request.target().data(), request.target().size())
                   .starts_with(kvqscope::kSocketPath));
  } else if (answer.response.result() != http::status::ok) {
    FUZZ_CHECK(!answer.response.keep_alive());
    FUZZ_CHECK(answer.response.body().find("<canvas") == std::string::npos);
  }
}

void CheckControl(std::string_view text, unsigned channels) {
  std::string error;
  auto control = kvqscope::ParseControl(text, channels, &error);
  if (!control) {
    FUZZ_CHECK(!error.empty());
    return;
  }
  if (control->kind != kvqscope::Control::Kind::kView) return;
  const kvqscope::View &v = control->view;
  FUZZ_CHECK(v.span_seconds >= kvqscope::kMinSpanSeconds && v.span_seconds <= kvqscope::kMaxSpanSeconds);
  FUZZ_CHECK(v.columns >= kvqscope::kMinColumns && v.columns <= kvqscope::kMaxColumns);
  FUZZ_CHECK(v.fft_size >= kvqscope::kMinFftSize && v.fft_size <= kvqscope::kMaxFftSize);
  FUZZ_CHECK((v.fft_size & (v.fft_size - 1)) == 0);
  FUZZ_CHECK(v.trigger.channel < channels);
  FUZZ_CHECK(v.trigger.level >= -32768 && v.trigger.level <= 32767);
  FUZZ_CHECK(v.trigger.position >= 0 && v.trigger.position <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    CheckRequest(rest);
  } else {
    CheckControl(rest, (data[0] / 2u) % 4u + 1u);
  }
  return 0;
}
