// The scope's rules for who may hold a connection and for how long a
// request may take, on virtual time: the connection table (who is pushed out
// when the slots are full) and the request reader (deadline, limits,
// transfer codings).
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "connection_table.h"
#include "request_reader.h"

namespace kvqscope {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using State = ConnectionTable::State;

const auto kLoopback = boost::asio::ip::make_address("127.0.0.1");
const auto kOther = boost::asio::ip::make_address("10.0.0.2");
const auto kMapped = boost::asio::ip::make_address("::ffff:10.0.0.2");

ConnectionTable::Limits Small() {
  ConnectionTable::Limits limits;
  limits.total = 4;
  limits.per_address = 3;
  return limits;
}

TEST(ConnectionTableTest, ThePageGetsInWhileSilentConnectionsHoldEverySlot) {
  ConnectionTable::Limits limits = Small();
  limits.per_address = limits.total;  // on loopback: everybody is one address
  ConnectionTable table(limits);
  const Clock::time_point t0{};
  std::set<ConnectionTable::Id> unread;
  auto none = [&](ConnectionTable::Id id) { return unread.count(id) != 0; };
  std::vector<ConnectionTable::Id> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(*table.Admit(kLoopback, t0 + i * 1ms, none).admitted);
  const auto page_socket = *table.Admit(kOther, t0, none).admitted;
  table.Set(page_socket, State::kSocket, t0);
  // Full, and nobody has had 250 ms to send a request: no room yet; the new
  // connection waits in the listen queue.
  EXPECT_FALSE(table.Room(t0 + 100ms, none));
  // Once they have, the one that waited longest goes first.
  ASSERT_TRUE(table.Room(t0 + 300ms, none));
  auto admission = table.Admit(kLoopback, t0 + 300ms, none);
  ASSERT_TRUE(admission.admitted);
  EXPECT_EQ(admission.evicted, silent[0]);
  const auto waited = *admission.admitted;  // it will send nothing
  // One whose bytes have come but not been read is passed over.
  unread.insert(silent[1]);
  admission = table.Admit(kLoopback, t0 + 400ms, none);
  EXPECT_EQ(admission.evicted, silent[2]);
  // A page that asks for frames (touched) or a request being answered is
  // never pushed out; the connection let in at 300 ms that has sent nothing
  // goes before the one with unread bytes, which is the last resort.
  table.Touch(page_socket, t0 + 1s);
  table.Set(*admission.admitted, State::kBusy, t0 + 400ms);
  std::vector<ConnectionTable::Id> evicted;
  for (auto at : {t0 + 2s, t0 + 2500ms}) {
    ASSERT_TRUE(table.Room(at, none));
    admission = table.Admit(kLoopback, at, none);
    ASSERT_TRUE(admission.admitted && admission.evicted);
    evicted.push_back(*admission.evicted);
    table.Set(*admission.admitted, State::kBusy, at);
  }
  EXPECT_EQ(evicted, (std::vector<ConnectionTable::Id>{waited, silent[1]}));
  EXPECT_EQ(table.size(), 4u);
  EXPECT_FALSE(table.Room(t0 + 3s, none)) << "busy ones, and a page active 2 s ago";
  ASSERT_TRUE(table.Room(t0 + 6s + 1ms, none));
  admission = table.Admit(kLoopback, t0 + 6s + 1ms, none);
  EXPECT_EQ(admission.evicted, page_socket);
  EXPECT_EQ(table.size(), 4u);
}

TEST(ConnectionTableTest, OneAddressMakesRoomOnlyAmongItsOwn) {
  ConnectionTable table(Small());
  const Clock::time_point t0{};
  auto none = [](ConnectionTable::Id) { return false; };
  std::vector<ConnectionTable::Id> theirs;
  for (int i = 0; i < 3; ++i) theirs.push_back(*table.Admit(kOther, t0, none).admitted);
  // IPv4 mapped into IPv6 is the same client.
  EXPECT_EQ(table.CountFrom(kMapped), 3u);
  // Over its share before its own have had their chance: refused.
  EXPECT_FALSE(table.Admit(kMapped, t0 + 10ms, none).admitted);
  auto again = table.Admit(kMapped, t0 + 1s, none);
  ASSERT_TRUE(again.admitted);
  EXPECT_EQ(again.evicted, theirs[0]);
  // Another address takes the free slot without pushing anyone out.
  auto page = table.Admit(kLoopback, t0 + 1s, none);
  ASSERT_TRUE(page.admitted);
  EXPECT_FALSE(page.evicted);
  EXPECT_EQ(table.size(), 4u);
  table.Remove(*page.admitted);
  table.Remove(*page.admitted);  // twice is harmless
  EXPECT_EQ(table.size(), 3u);
}

// --- The request reader ---

struct Fed {
  RequestReader::Step step;
  size_t used = 0;
};

Fed Feed(RequestReader &reader, const std::string &bytes, Clock::time_point now) {
  Fed fed;
  fed.step = reader.Feed(bytes, now, &fed.used);
  return fed;
}

TEST(RequestReaderTest, RefusalsAndTheirStatus) {
  using Kind = RequestReader::Step::Kind;
  const std::string host = "Host: 127.0.0.1:8088\r\n";
  struct Case {
    const char *what;
    std::string bytes;
    Kind kind;
    unsigned status;  // for a refusal
  };
  const std::vector<Case> cases = {
      {"a whole GET", "GET / HTTP/1.1\r\n" + host + "\r\n", Kind::kRequest, 0},
      {"half a header", "GET / HTTP/1.1\r\n" + host, Kind::kNeedMore, 0},
      {"plain chunked", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       Kind::kRefuse, 400},
      {"a body by its length", "POST / HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\nhi",
       Kind::kRequest, 0},
      {"xchunked", "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: xchunked\r\n\r\n",
       Kind::kRefuse, 400},
      {"gzip, chunked", "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       Kind::kRefuse, 400},
      {"two Transfer-Encodings",
       "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       Kind::kRefuse, 400},
      {"garbage", "\x16\x03\x01 hello\r\n\r\n", Kind::kRefuse, 400},
      {"headers over 8 KiB", "GET / HTTP/1.1\r\n" + host + "X: " + std::string(9000, 'a') + "\r\n\r\n",
       Kind::kRefuse, 431},
      {"a body over 1 KiB",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 2000\r\n\r\n" + std::string(2000, 'b'),
       Kind::kRefuse, 413},
  };
  const Clock::time_point t0{};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RequestReader reader(t0);
    Fed fed = Feed(reader, c.bytes, t0 + 1s);
    EXPECT_EQ(fed.step.kind, c.kind);
    if (c.kind == Kind::kRefuse) {
      EXPECT_EQ(static_cast<unsigned>(fed.step.response.result()), c.status);
      EXPECT_FALSE(fed.step.response.keep_alive());
    }
  }
}

TEST(RequestReaderTest, TheDeadlineCoversTheWholeRequestAndBytesAfterItWait) {
  using Kind = RequestReader::Step::Kind;
  const Clock::time_point t0{};
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1:8088\r\n\r\n";
  // Trickled, a byte a second: 408 at the deadline, however it goes on.
  RequestReader slow(t0);
  EXPECT_EQ(slow.deadline(), t0 + kRequestDeadline);
  std::string pending;
  for (size_t i = 0; i < get.size() - 1; ++i) {
    pending += get[i];
    const auto now = t0 + std::chrono::seconds(i / 4);
    if (now >= slow.deadline()) break;
    Fed fed = Feed(slow, pending, now);
    pending.erase(0, fed.used);
    ASSERT_EQ(fed.step.kind, Kind::kNeedMore) << i;
  }
  RequestReader::Step late = slow.Expire();
  EXPECT_EQ(late.kind, Kind::kRefuse);
  EXPECT_EQ(late.response.result(), http::status::request_timeout);
  // Bytes that come after the deadline are not taken.
  RequestReader after(t0);
  EXPECT_EQ(Feed(after, get, t0 + kRequestDeadline).step.kind, Kind::kClose);
  // Nothing came: a quiet close, no 408.
  RequestReader idle(t0);
  EXPECT_EQ(idle.Expire().kind, Kind::kClose);
  // Two pipelined requests: the first is taken, the second stays for the
  // next round, with a deadline of its own.
  RequestReader two(t0);
  Fed first = Feed(two, get + get, t0 + 1s);
  ASSERT_EQ(first.step.kind, Kind::kRequest);
  EXPECT_EQ(first.used, get.size());
  two.Take();
  two.Begin(t0 + 2s);
  EXPECT_EQ(two.deadline(), t0 + 2s + kRequestDeadline);
  EXPECT_EQ(Feed(two, get, t0 + 3s).step.kind, Kind::kRequest);
  EXPECT_FALSE(two.head());
}

}  // namespace
}  // namespace kvqscope
