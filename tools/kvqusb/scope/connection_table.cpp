/*
 * Keeps the list of open connections and picks which one gives way to a new one. Admit checks the
 * address's share before the total, asks Victim for an entry to drop if either is used up, and
 * adds the newcomer as waiting. Peers are stored in the form Plain returns, so a client counts as
 * one address over IPv4 and mapped IPv6. The table takes no lock of its own.
 */
#include "connection_table.h"

#include <algorithm>

namespace kvqscope {
namespace {

// One address, whether it comes as IPv4 or as IPv4 mapped into IPv6.
boost::asio::ip::address Plain(const boost::asio::ip::address &a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

}  // namespace

std::list<ConnectionTable::Entry>::iterator ConnectionTable::Find(Id id) {
  return std::find_if(entries_.begin(), entries_.end(), [id](const Entry &e) { return e.id == id; });
}

size_t ConnectionTable::CountFrom(const boost::asio::ip::address &peer) const {
  const auto plain = Plain(peer);
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                           [&](const Entry &e) { return e.peer == plain; }));
}

bool ConnectionTable::Holds(Id id) const {
  return std::any_of(entries_.begin(), entries_.end(), [id](const Entry &e) { return e.id == id; });
}

// `peer` must already have gone through Plain, since it is compared with the stored form directly.
// One pass keeps the oldest entry of each of three kinds, and the order of the returns ranks them:
// waiting with nothing unread, silent WebSocket, waiting with unread bytes. A busy connection
// matches neither test.
std::optional<ConnectionTable::Id> ConnectionTable::Victim(
    const boost::asio::ip::address *peer, Clock::time_point now, const Unread &unread) const {
  const Entry *waiting = nullptr;
  const Entry *busy_waiting = nullptr;  // waiting, but with bytes not yet read
  const Entry *silent = nullptr;
  for (const Entry &e : entries_) {
    if (peer != nullptr && e.peer != *peer) continue;
    if (e.state == State::kWaiting && now - e.since >= limits_.fresh) {
      const Entry *&best = unread(e.id) ? busy_waiting : waiting;
      if (best == nullptr || e.since < best->since) best = &e;
    }
    if (e.state == State::kSocket && now - e.since >= limits_.socket_idle &&
        (silent == nullptr || e.since < silent->since)) {
      silent = &e;
    }
  }
  if (waiting != nullptr) return waiting->id;
  if (silent != nullptr) return silent->id;
  if (busy_waiting != nullptr) return busy_waiting->id;
  return std::nullopt;
}

// Looks at the total only, so Admit can still refuse a peer that has used up its own share.
bool ConnectionTable::Room(Clock::time_point now, const Unread &unread) const {
  return entries_.size() < limits_.total || Victim(nullptr, now, unread).has_value();
}

ConnectionTable::Admission ConnectionTable::Admit(const boost::asio::ip::address &peer,
                                                  Clock::time_point now, const Unread &unread) {
  Admission admission;
  const auto plain = Plain(peer);
  std::optional<Id> victim;
  if (CountFrom(plain) >= limits_.per_address) {
    victim = Victim(&plain, now, unread);  // a client makes room only among its own
    if (!victim) return admission;
  } else if (entries_.size() >= limits_.total) {
    victim = Victim(nullptr, now, unread);
    if (!victim) return admission;
  }
  if (victim) {
    // One entry leaves before one is added, so an eviction never makes the table grow.
    Remove(*victim);
    admission.evicted = victim;
  }
  // Ids count up and are not handed out again, so a late Set or Remove for a connection already
  // gone finds nothing.
  const Id id = next_++;
  entries_.push_back({id, plain, State::kWaiting, now});
  admission.admitted = id;
  return admission;
}

void ConnectionTable::Set(Id id, State state, Clock::time_point now) {
  auto it = Find(id);
  if (it == entries_.end()) return;
  it->state = state;
  it->since = now;
}

void ConnectionTable::Touch(Id id, Clock::time_point now) {
  auto it = Find(id);
  // A waiting connection's time is not renewed here, so it keeps ageing towards `fresh`.
  if (it != entries_.end() && it->state == State::kSocket) it->since = now;
}

void ConnectionTable::Remove(Id id) {
  auto it = Find(id);
  if (it != entries_.end()) entries_.erase(it);
}

}  // namespace kvqscope
