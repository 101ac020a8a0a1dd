// What the server answers to one HTTP request, decided before anything is
// served: the Host must be the address the scope serves (so a web site that
// points its own name at this machine gets nothing), a WebSocket upgrade
// must come from the scope's own page (its Origin), and only the page's own
// files are served.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvqscope {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The target of the page's WebSocket.
inline constexpr std::string_view kSocketPath = "/ws";

class RequestPolicy {
 public:
  // `bound` is the address the server listens on, `port` its port.
  RequestPolicy(boost::asio::ip::address bound, uint16_t port);

  // A Host header value naming this server: its port, and for a name, the
  // address it listens on ("localhost" for a loopback or any address); with
  // the server on every address, any address literal.
  bool HostAllowed(std::string_view host) const;
  // An Origin that is this server's own page for the request's Host.
  static bool OriginAllowed(std::string_view origin, std::string_view host);

  struct Answer {
    bool upgrade = false;  // accept the WebSocket; `response` is unused then
    Response response;
  };
  Answer Handle(const Request &request) const;

 private:
  Answer Decide(const Request &request) const;

  boost::asio::ip::address bound_;
  uint16_t port_;
};

// An error page that closes the connection.
Response ErrorResponse(http::status status, unsigned version, std::string_view text);
// The answer to a HEAD request: the same header (its Content-Length that of
// the body a GET would get), no body.
void StripBodyForHead(Response *response);

}  // namespace kvqscope
