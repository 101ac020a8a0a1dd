// What the server answers before it serves anything: the Host and Origin
// rules for each kind of listening address, the routes, and the page's
// control messages, valid and malformed.
#include <gtest/gtest.h>

#include <string>

#include "http_handler.h"
#include "view.h"

namespace kvqscope {
namespace {

namespace ip = boost::asio::ip;

TEST(Host, OnlyTheServedAddressAndPort) {
  struct Case {
    const char *bound;
    const char *host;
    bool allowed;
  };
  // The port counts as a number, not as text: 08088 is 8088 and passes, while +8088 carries a sign
  // and 808800 is beyond the 65535 a port can hold. The host must match as a whole, so a name that
  // merely starts with localhost fails. An IPv6 literal needs both brackets, since without them
  // its last colon could belong to the address.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:8088", true},
      {"127.0.0.1", "LOCALHOST:8088", true},
      {"127.0.0.1", "localhost:8089", false},
      {"127.0.0.1", "127.0.0.1", false},  // port 80 implied
      {"127.0.0.1", "127.0.0.2:8088", false},
      {"127.0.0.1", "evil.example:8088", false},
      {"127.0.0.1", "localhost.evil.example:8088", false},
      {"127.0.0.1", "[::1]:8088", false},
      {"127.0.0.1", "127.0.0.1:8088:1", false},
      {"127.0.0.1", "127.0.0.1:08088", true},
      {"127.0.0.1", "127.0.0.1:", false},
      {"127.0.0.1", ":8088", false},
      {"127.0.0.1", "", false},
      {"127.0.0.1", "127.0.0.1:+8088", false},
      {"127.0.0.1", "127.0.0.1:808800", false},
      {"::1", "[::1]:8088", true},
      {"::1", "localhost:8088", true},
      {"::1", "::1:8088", false},
      {"::1", "[::1:8088", false},
      {"0.0.0.0", "192.168.1.20:8088", true},
      {"0.0.0.0", "localhost:8088", true},
      {"0.0.0.0", "[fe80::1]:8088", true},
      {"0.0.0.0", "myhost.example:8088", false},  // a name could be rebound to us
      {"0.0.0.0", "192.168.1.20:80", false},
      {"192.168.1.20", "192.168.1.20:8088", true},
      {"192.168.1.20", "192.168.1.21:8088", false},
      {"192.168.1.20", "localhost:8088", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.bound) + " " + c.host);
    RequestPolicy policy(ip::make_address(c.bound), 8088);
    EXPECT_EQ(policy.HostAllowed(c.host), c.allowed);
  }
  // The counterpart of the row without a port: a missing port means 80, so it fails against 8088
  // but passes here, and writing the 80 out makes no difference.
  RequestPolicy on80(ip::make_address("127.0.0.1"), 80);
  EXPECT_TRUE(on80.HostAllowed("127.0.0.1"));
  EXPECT_TRUE(on80.HostAllowed("127.0.0.1:80"));
}

TEST(Origin, OnlyThePageOfTheSameHost) {
  EXPECT_TRUE(RequestPolicy::OriginAllowed("http://127.0.0.1:8088", "127.0.0.1:8088"));
  EXPECT_TRUE(RequestPolicy::OriginAllowed("HTTP://LOCALHOST:8088", "localhost:8088"));
  EXPECT_FALSE(RequestPolicy::OriginAllowed("http://localhost:8088", "127.0.0.1:8088"));
  EXPECT_FALSE(RequestPolicy::OriginAllowed("https://127.0.0.1:8088", "127.0.0.1:8088"));
  EXPECT_FALSE(RequestPolicy::OriginAllowed("http://127.0.0.1:8088/", "127.0.0.1:8088"));
  // Browsers send the word null for pages without a real origin, such as sandboxed ones.
  EXPECT_FALSE(RequestPolicy::OriginAllowed("null", "127.0.0.1:8088"));
  // With the scheme cut off both sides are empty and would compare equal, so an empty host has to
  // be refused in its own right.
  EXPECT_FALSE(RequestPolicy::OriginAllowed("http://", ""));
}

// A null host or origin leaves the header out altogether, which is not the same as sending it
// empty; the rows for a missing Host and a missing Origin depend on that.
Request Make(http::verb verb, const char *target, const char *host, const char *origin = nullptr,
             bool upgrade = false) {
  // 11 is how Beast writes HTTP/1.1, where a connection stays open unless a header says otherwise.
  Request r(verb, target, 11);
  if (host != nullptr) r.set(http::field::host, host);
  if (origin != nullptr) r.set(http::field::origin, origin);
  // The fields a WebSocket opening handshake has to carry; without them a GET for /ws is an
  // ordinary request and gets 404.
  if (upgrade) {
    r.set(http::field::connection, "Upgrade");
    r.set(http::field::upgrade, "websocket");
    r.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    r.set(http::field::sec_websocket_version, "13");
  }
  return r;
}

TEST(Routes, PageFilesSocketAndRefusals) {
  const RequestPolicy policy(ip::make_address("127.0.0.1"), 8088);
  const char *own = "127.0.0.1:8088";
  const char *page = "http://127.0.0.1:8088";
  struct Case {
    const char *what;
    Request request;
    bool upgrade;
    http::status status;
  };
  // Only a socket has to bring an Origin: the plain page rows send none and are served, while the
  // same omission on /ws is forbidden. The right origin does not help on another path, which stays
  // a 404.
  const Case cases[] = {
      {"page", Make(http::verb::get, "/", own), false, http::status::ok},
      {"page with a query", Make(http::verb::get, "/?x=1", own), false, http::status::ok},
      {"script", Make(http::verb::get, "/scope.js", own), false, http::status::ok},
      {"style", Make(http::verb::head, "/scope.css", own), false, http::status::ok},
      {"elsewhere", Make(http::verb::get, "/etc/passwd", own), false, http::status::not_found},
      {"socket as a page", Make(http::verb::get, "/ws", own), false, http::status::not_found},
      {"post", Make(http::verb::post, "/", own), false, http::status::method_not_allowed},
      {"no host", Make(http::verb::get, "/", nullptr), false, http::status::bad_request},
      {"foreign host", Make(http::verb::get, "/", "evil.example:8088"), false,
       http::status::forbidden},
      {"socket", Make(http::verb::get, "/ws", own, page, true), true, http::status::ok},
      {"socket elsewhere", Make(http::verb::get, "/other", own, page, true), false,
       http::status::not_found},
      {"socket, foreign origin", Make(http::verb::get, "/ws", own, "http://evil.example", true),
       false, http::status::forbidden},
      {"socket, no origin", Make(http::verb::get, "/ws", own, nullptr, true), false,
       http::status::forbidden},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RequestPolicy::Answer a = policy.Handle(c.request);
    EXPECT_EQ(a.upgrade, c.upgrade);
    // The status in an upgrade row is not compared; its ok merely keeps that row out of the
    // keep-alive check below.
    if (!c.upgrade) {
      EXPECT_EQ(a.response.result(), c.status);
    }
    // A refusal must also end the connection, so that a refused client does not go on holding it.
    if (c.status != http::status::ok) {
      EXPECT_FALSE(a.response.keep_alive());
    }
  }
  RequestPolicy::Answer page_answer = policy.Handle(Make(http::verb::get, "/", own));
  EXPECT_NE(page_answer.response.body().find("<canvas id=\"trace\""), std::string::npos);
  EXPECT_EQ(page_answer.response[http::field::content_type], "text/html; charset=utf-8");
  // The closing semicolon is part of the match: it proves that the page's own socket address is
  // the only source listed in connect-src.
  EXPECT_NE(std::string(page_answer.response["Content-Security-Policy"]).find("connect-src ws://127.0.0.1:8088;"),
            std::string::npos);
  // HEAD describes what GET would send: no body, but not a length of 0 either.
  RequestPolicy::Answer head = policy.Handle(Make(http::verb::head, "/scope.js", own));
  EXPECT_TRUE(head.response.body().empty());
  EXPECT_NE(head.response[http::field::content_length], "0");
}

TEST(Control, TheViewAndTheNextFrame) {
  const std::string view =
      R"({"type":"view","running":false,"span":0.002,"columns":640,)"
      R"("trigger":{"mode":"normal","edge":"falling","level":-1200,"channel":1,"position":0.25},)"
      R"("fft":{"size":1024,"window":"blackman"}})";
  std::string error;
  // The 2 is the number of channels, so channel 1 in the message is the highest one allowed.
  auto c = ParseControl(view, 2, &error);
  ASSERT_TRUE(c) << error;
  EXPECT_EQ(c->kind, Control::Kind::kView);
  EXPECT_FALSE(c->view.running);
  EXPECT_DOUBLE_EQ(c->view.span_seconds, 0.002);
  EXPECT_EQ(c->view.columns, 640u);
  EXPECT_EQ(c->view.mode, TriggerMode::kNormal);
  EXPECT_EQ(c->view.trigger.edge, Edge::kFalling);
  EXPECT_EQ(c->view.trigger.level, -1200);
  EXPECT_EQ(c->view.trigger.channel, 1u);
  EXPECT_DOUBLE_EQ(c->view.trigger.position, 0.25);
  EXPECT_EQ(c->view.fft_size, 1024u);
  EXPECT_EQ(c->view.window, Window::kBlackman);
  auto next = ParseControl(R"({"type":"next"})", 2, &error);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, Control::Kind::kNext);
  // Both values are tried, so a parser that took the mere presence of the key for true would fail.
  for (bool on : {true, false}) {
    auto record = ParseControl(on ? R"({"type":"record","on":true})" : R"({"type":"record","on":false})",
                               2, &error);
    ASSERT_TRUE(record) << error;
    EXPECT_EQ(record->kind, Control::Kind::kRecord);
    EXPECT_EQ(record->record, on);
  }
}

// Each bad view differs from a good one in a single part, so a refusal can be put down to that
// part.
TEST(Control, AnythingElseIsMalformed) {
  const std::string good_trigger =
      R"("trigger":{"mode":"auto","edge":"rising","level":0,"channel":0,"position":0.5})";
  const std::string good_fft = R"("fft":{"size":8192,"window":"hann"})";
  // An empty trigger or fft stands for the good one, so a case spells out only the part it breaks.
  auto view = [&](const std::string &head, const std::string &trigger = "",
                  const std::string &fft = "") {
    return R"({"type":"view",)" + head + "," + (trigger.empty() ? good_trigger : trigger) + "," +
           (fft.empty() ? good_fft : fft) + "}";
  };
  const std::string ok_head = R"("running":true,"span":0.01,"columns":800)";
  std::string unused;
  // If this baseline were refused, the view cases below would pass for the wrong reason, hence the
  // ASSERT.
  ASSERT_TRUE(ParseControl(view(ok_head), 1, &unused)) << unused;
  // Some values sit just past a limit: 32768 is one more than a 16-bit sample can hold, and
  // channel 1 does not exist when there is one channel. 1e400 overflows a double, and
  // 18446744073709551615 is the largest 64-bit value, which would turn into something else if
  // narrowed before the check. 1000 is no power of two; 131072 is one, but too large. The last
  // case is valid JSON behind 5000 blanks, so only its length can condemn it.
  const std::string cases[] = {
      "",
      "null",
      "[1,2]",
      R"({"type":"next","extra":1})",
      R"({"type":"program","rate":24000000})",
      R"({"type":"record"})",
      R"({"type":"record","on":1})",
      // The page never names where a recording goes.
      R"({"type":"record","on":true,"file":"/etc/passwd"})",
      R"({"type":7})",
      R"({"type":"view"})",
      view(R"("running":1,"span":0.01,"columns":800)"),
      view(R"("running":true,"span":0,"columns":800)"),
      view(R"("running":true,"span":1e400,"columns":800)"),
      view(R"("running":true,"span":-0.01,"columns":800)"),
      view(R"("running":true,"span":"0.01","columns":800)"),
      view(R"("running":true,"span":0.01,"columns":8)"),
      view(R"("running":true,"span":0.01,"columns":800.5)"),
      view(R"("running":true,"span":0.01,"columns":18446744073709551615)"),
      view(R"("running":true,"span":0.01,"columns":800,"rate":6000000)"),
      view(ok_head, R"("trigger":{"mode":"single","edge":"rising","level":0,"channel":0,"position":0.5})"),
      view(ok_head, R"("trigger":{"mode":"auto","edge":"up","level":0,"channel":0,"position":0.5})"),
      view(ok_head, R"("trigger":{"mode":"auto","edge":"rising","level":32768,"channel":0,"position":0.5})"),
      view(ok_head, R"("trigger":{"mode":"auto","edge":"rising","level":0,"channel":1,"position":0.5})"),
      view(ok_head, R"("trigger":{"mode":"auto","edge":"rising","level":0,"channel":0,"position":1.5})"),
      view(ok_head, R"("trigger":{"mode":"auto","edge":"rising","level":0,"channel":0})"),
      view(ok_head, "", R"("fft":{"size":1000,"window":"hann"})"),
      view(ok_head, "", R"("fft":{"size":131072,"window":"hann"})"),
      view(ok_head, "", R"("fft":{"size":8192,"window":"kaiser"})"),
      view(ok_head, "", R"("fft":{"size":8192})"),
      std::string(5000, ' ') + R"({"type":"next"})",
  };
  for (const std::string &text : cases) {
    // Cut short so that a failure in the 5000-blank case does not flood the log.
    SCOPED_TRACE(text.substr(0, 200));
    // Declared anew for each case; a message left from the case before would satisfy the check
    // that a refusal gives its reason.
    std::string error;
    EXPECT_FALSE(ParseControl(text, 1, &error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace kvqscope
