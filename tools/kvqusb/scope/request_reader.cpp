#include "request_reader.h"

#include <string>

namespace kvqscope {
namespace {

using Step = RequestReader::Step;

Step Refuse(http::status status, unsigned version, std::string_view text) {
  return {Step::Kind::kRefuse, ErrorResponse(status, version, text)};
}

// No request the scope answers has a body sent in pieces (GET, HEAD and
// the upgrade have none): a Transfer-Encoding is refused before its body is
// read, whatever coding it names. An unknown one (`xchunked`, `gzip,
// chunked`) would leave the body's end unknown; plain chunked is refused as
// well, which also keeps Beast's parser off chunk trailers it mishandles
// when they come in pieces.
bool HasTransferCoding(const Request &header) {
  return header.count(http::field::transfer_encoding) > 0;
}

}  // namespace

void RequestReader::Begin(Clock::time_point now) {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(kBodyLimit);
  parser_->eager(false);  // stop after the header, to look at it first
  deadline_ = now + kRequestDeadline;
  got_bytes_ = false;
  header_checked_ = false;
  held_ = 0;
}

bool RequestReader::head() const {
  return parser_ && parser_->is_header_done() && parser_->get().method() == http::verb::head;
}

Step RequestReader::Feed(std::string_view bytes, Clock::time_point now, size_t *used) {
  *used = 0;
  if (now >= deadline_) return Expire();
  if (!bytes.empty()) got_bytes_ = true;
  // The parser asked for more than it was shown: only more will do (shown
  // the same bytes again, Beast's chunk parser would misread them).
  if (bytes.size() <= held_) return {};
  const unsigned version = parser_->is_header_done() ? parser_->get().version() : 11;
  while (*used < bytes.size() && !parser_->is_done()) {
    boost::system::error_code error;
    const size_t n = parser_->put(
        boost::asio::buffer(bytes.data() + *used, bytes.size() - *used), error);
    *used += n;
    if (error == http::error::need_more) {
      held_ = bytes.size() - *used;
      break;
    }
    if (error == http::error::header_limit) {
      return Refuse(http::status::request_header_fields_too_large, version, "headers too large");
    }
    if (error == http::error::body_limit) {
      return Refuse(http::status::payload_too_large, version, "body too large");
    }
    if (error) return Refuse(http::status::bad_request, version, "malformed request");
    if (parser_->is_header_done() && !header_checked_) {
      header_checked_ = true;
      if (HasTransferCoding(parser_->get())) {
        return Refuse(http::status::bad_request, parser_->get().version(),
                      "no transfer codings: the scope takes no request body in pieces");
      }
      parser_->eager(true);
    }
    if (n == 0) break;
  }
  if (parser_->is_done()) return {Step::Kind::kRequest, {}};
  return {};
}

Step RequestReader::Expire() {
  if (!got_bytes_) return {Step::Kind::kClose, {}};
  const unsigned version = parser_->is_header_done() ? parser_->get().version() : 11;
  return Refuse(http::status::request_timeout, version, "the request took too long");
}

Request RequestReader::Take() { return parser_->release(); }

}  // namespace kvqscope
