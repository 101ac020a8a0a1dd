/*
 * Decides the answer to one HTTP request from the request itself and the bound address and port.
 * Handle calls Decide, which checks the Host, then splits WebSocket upgrades from page requests,
 * and the first check that fails gives an error response. The Host check has to come first, since
 * the Origin is compared with that Host and Serve writes it into a response header. Handle then
 * strips the body from answers to HEAD, errors included.
 */
#include "http_handler.h"

#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "assets.h"

namespace kvqscope {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct HostPort {
  std::string name;  // lower case, without the brackets of an IPv6 literal
  bool bracketed = false;
  uint16_t port = 80;
};

// "LocalHost:8080" gives the name "localhost" and port 8080; without a port the HTTP default of 80
// stands. An IPv6 literal without brackets is cut at its first colon and fails either for an empty
// name or in the port checks.
std::optional<HostPort> SplitHost(std::string_view host) {
  HostPort out;
  std::string_view rest;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.name = Lower(host.substr(1, close - 1));
    out.bracketed = true;
    rest = host.substr(close + 1);
  } else {
    const size_t colon = host.find(':');
    out.name = Lower(host.substr(0, colon));
    // The colon stays in `rest`, so the port checks below serve both the bracketed and the plain
    // form.
    rest = colon == std::string_view::npos ? std::string_view{} : host.substr(colon);
  }
  if (out.name.empty()) return std::nullopt;
  if (!rest.empty()) {
    // Two to six characters are a colon and one to five digits; a bare trailing colon is refused.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
    rest.remove_prefix(1);
    unsigned value = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // Comparing `end` refuses trailing text such as "80a". Signs fail too, as from_chars takes
    // none for an unsigned value.
    if (error != std::errc{} || end != rest.data() + rest.size() || value > 65535) {
      return std::nullopt;
    }
    out.port = static_cast<uint16_t>(value);
  }
  return out;
}

// Brackets decide the family: IPv6 inside them, IPv4 without. A host name gives nullopt, and no
// lookup is made.
std::optional<boost::asio::ip::address> Literal(const HostPort &host) {
  boost::system::error_code error;
  if (host.bracketed) {
    auto v6 = boost::asio::ip::make_address_v6(host.name, error);
    if (error) return std::nullopt;
    return boost::asio::ip::address(v6);
  }
  auto v4 = boost::asio::ip::make_address_v4(host.name, error);
  if (error) return std::nullopt;
  return boost::asio::ip::address(v4);
}

bool IsLoopback(const boost::asio::ip::address &a) {
  if (a.is_loopback()) return true;
  // The IPv6 test matches just the IPv6 loopback address, so an IPv4 loopback in mapped form is
  // unwrapped and tested again.
  return a.is_v6() && a.to_v6().is_v4_mapped() &&
         boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback();
}

// Mapped IPv6 addresses are reduced to IPv4 first, so both spellings of one address compare equal.
bool Same(const boost::asio::ip::address &a, const boost::asio::ip::address &b) {
  auto plain = [](const boost::asio::ip::address &x) {
    if (x.is_v6() && x.to_v6().is_v4_mapped()) {
      return boost::asio::ip::address(
          boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, x.to_v6()));
    }
    return x;
  };
  return plain(a) == plain(b);
}

// The view points into the request and is valid only while that field stays in place. A missing
// field gives an empty view.
std::string_view Field(const Request &request, http::field field) {
  auto it = request.find(field);
  if (it == request.end()) return {};
  return {it->value().data(), it->value().size()};
}

Response Serve(const Request &request, const Asset &asset, std::string_view host) {
  Response response(http::status::ok, request.version());
  response.set(http::field::content_type, std::string(asset.content_type));
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  // The socket source is spelled out with the request's Host, so the page can connect back to the
  // host and port it was loaded from.
  response.set("Content-Security-Policy",
               "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
               "connect-src ws://" +
                   std::string(host) + "; frame-ancestors 'none'; base-uri 'none'");
  if (request.method() == http::verb::get) {
    response.body() = std::string(asset.body);
    response.prepare_payload();
  } else {
    // HEAD announces the length a GET would have, with the body left empty.
    response.content_length(asset.body.size());
  }
  response.keep_alive(request.keep_alive());
  return response;
}

}  // namespace

RequestPolicy::RequestPolicy(boost::asio::ip::address bound, uint16_t port)
    : bound_(std::move(bound)), port_(port) {}

bool RequestPolicy::HostAllowed(std::string_view host) const {
  auto parts = SplitHost(host);
  // A Host without a port counts as port 80, so a server on 8080 refuses plain "localhost".
  if (!parts || parts->port != port_) return false;
  const bool everywhere = bound_.is_unspecified();
  if (parts->name == "localhost" && !parts->bracketed) return everywhere || IsLoopback(bound_);
  auto literal = Literal(*parts);
  if (!literal) return false;
  // A name other than "localhost" has already failed to parse as a literal, so it is refused even
  // when the server listens on every address.
  return everywhere || Same(*literal, bound_);
}

bool RequestPolicy::OriginAllowed(std::string_view origin, std::string_view host) {
  return !host.empty() && Lower(origin) == "http://" + Lower(host);
}

RequestPolicy::Answer RequestPolicy::Handle(const Request &request) const {
  Answer answer = Decide(request);
  if (!answer.upgrade && request.method() == http::verb::head) StripBodyForHead(&answer.response);
  return answer;
}

RequestPolicy::Answer RequestPolicy::Decide(const Request &request) const {
  const unsigned version = request.version();
  // Refuses a missing Host as well as a repeated one, so Field below has exactly one value to
  // find.
  if (request.count(http::field::host) != 1) {
    return {false, ErrorResponse(http::status::bad_request, version, "one Host header, please")};
  }
  const std::string_view host = Field(request, http::field::host);
  if (!HostAllowed(host)) {
    return {false, ErrorResponse(http::status::forbidden, version,
                                 "this server answers only for the address it serves")};
  }
  std::string_view target(request.target().data(), request.target().size());
  // Drops the query: "/ws?x=1" becomes "/ws". Without a '?', find returns npos and the whole
  // target stays.
  target = target.substr(0, target.find('?'));
  // Beast's is_upgrade requires a GET of at least HTTP/1.1, so other attempts fall through to the
  // page checks.
  if (boost::beast::websocket::is_upgrade(request)) {
    if (target != kSocketPath) {
      return {false, ErrorResponse(http::status::not_found, version, "no such socket")};
    }
    // A missing Origin is refused too, which shuts out clients that send none.
    if (request.count(http::field::origin) != 1 ||
        !OriginAllowed(Field(request, http::field::origin), host)) {
      return {false, ErrorResponse(http::status::forbidden, version,
                                   "only the scope's own page may connect")};
    }
    return {true, Response{}};
  }
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    Response response = ErrorResponse(http::status::method_not_allowed, version, "GET or HEAD");
    // HTTP requires a 405 answer to list the permitted methods in Allow.
    response.set(http::field::allow, "GET, HEAD");
    return {false, std::move(response)};
  }
  const Asset *asset = FindAsset(target);
  if (asset == nullptr) {
    return {false, ErrorResponse(http::status::not_found, version, "not found")};
  }
  return {false, Serve(request, *asset, host)};
}

Response ErrorResponse(http::status status, unsigned version, std::string_view text) {
  // Any version other than 1.0 is answered as 1.1, so an odd version number is not echoed back.
  Response response(status, version == 10 ? 10 : 11);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = std::string(text) + "\n";
  response.prepare_payload();
  response.keep_alive(false);
  return response;
}

}  // namespace kvqscope

namespace kvqscope {

void StripBodyForHead(Response *response) {
  // Returning here also keeps the Content-Length that Serve has set; going on would replace it
  // with 0.
  if (response->body().empty()) return;  // a page's HEAD: already so
  const size_t length = response->body().size();
  response->body().clear();
  response->content_length(length);
}

}  // namespace kvqscope
