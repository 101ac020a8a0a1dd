// Who holds the scope's connection slots, and whom a new connection may push
// out when they are full, so that nobody who can connect can lock the page
// out: a client that opens many connections and sends nothing (or trickles
// a request's headers) holds slots only until someone needs them.
//
// A new connection is let in when there is a slot. When every slot is
// taken, room is made by closing the connection that has waited longest for
// a request (one that has sent no complete request: before its upgrade, or
// idle between requests), but only one that has had `fresh` to send it, and
// passing over those whose bytes have come but not been read yet; else the
// WebSocket that has been silent longest (a page that asks for no frames,
// such as a hidden one). One that is answering a request or serving a page
// that asks for frames is never pushed out. While there is no room the
// server takes no new connection: they wait in the system's listen queue in
// the order they came, so a flood of reconnections cannot push a page's
// connection out before it has sent its request, and each gets its turn.
// A client address that holds its share makes room only among its own, or
// its new connection is refused. Pure bookkeeping: the server closes what
// it is told to, and time is passed in.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>

namespace kvqscope {

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = uint64_t;

  struct Limits {
    size_t total = 16;
    size_t per_address = 8;  // one client's share
    // A WebSocket that has sent nothing for this long may be pushed out.
    Clock::duration socket_idle = std::chrono::seconds(5);
    // A connection is not pushed out before it has had this long to send a
    // request.
    Clock::duration fresh = std::chrono::milliseconds(250);
  };

  enum class State {
    kWaiting,  // for a request, or in the middle of one
    kBusy,     // answering one
    kSocket,   // a WebSocket; Touch says when it last heard from its page
  };

  explicit ConnectionTable(Limits limits) : limits_(limits) {}

  struct Admission {
    std::optional<Id> admitted;   // none: refused
    std::optional<Id> evicted;    // to be closed first
  };
  // `unread(id)` tells whether a waiting connection has bytes not yet read.
  using Unread = std::function<bool(Id)>;
  // Whether a new connection can be taken now: a free slot, or one to close.
  bool Room(Clock::time_point now, const Unread &unread) const;
  // A new connection from `peer` (in state kWaiting when admitted).
  Admission Admit(const boost::asio::ip::address &peer, Clock::time_point now,
                  const Unread &unread);
  void Set(Id id, State state, Clock::time_point now);
  void Touch(Id id, Clock::time_point now);  // a WebSocket's page was heard
  void Remove(Id id);                        // closed; unknown ids are ignored

  size_t size() const { return entries_.size(); }
  size_t CountFrom(const boost::asio::ip::address &peer) const;
  bool Holds(Id id) const;
  const Limits &limits() const { return limits_; }

 private:
  struct Entry {
    Id id;
    boost::asio::ip::address peer;
    State state;
    Clock::time_point since;  // of its state (kWaiting), or its page's last word
  };
  std::list<Entry>::iterator Find(Id id);
  // The connection to push out among those `peer` names (any when empty).
  std::optional<Id> Victim(const boost::asio::ip::address *peer, Clock::time_point now,
                           const Unread &unread) const;

  Limits limits_;
  std::list<Entry> entries_;
  Id next_ = 1;
};

}  // namespace kvqscope
