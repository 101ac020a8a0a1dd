// The scope's HTTP and WebSocket server (Boost.Beast on one thread): the
// page's files, and one WebSocket per page over which the page sends its view
// and asks for each frame when it has drawn the last. A frame is built only
// when asked for, so a slow page gets fewer frames and a vanished one none;
// the acquisition never waits for either.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "frame.h"
#include "http_handler.h"

namespace kvqscope {

struct ServerSettings {
  boost::asio::ip::address address;
  uint16_t port = 8088;  // 0 picks a free one
  // The first message on every WebSocket: the card, its parameters and the
  // stream's shape, as a JSON object.
  std::string hello;
  StreamInfo stream;
  // Pages are served at most this often (frames per second each).
  double max_frame_rate = 60;
  // Connections held at once. When they are all taken, a new one pushes out
  // the one that has waited longest for a request, or the WebSocket silent
  // longest, and is closed at once only when every one is busy
  // (connection_table.h). One client address holds at most
  // max_per_address of them. (A paused page keeps its own copy of the
  // samples it froze.)
  size_t max_connections = 16;
  size_t max_per_address = 8;
  // scope --record: the page's record button starts (true) and stops a
  // recording; without it the page may not ask for one.
  std::function<void(bool)> record;
};

class Server {
 public:
  Server(boost::asio::io_context &io, const History &history, FrameBuilder::Counts counts,
         ServerSettings settings);
  ~Server();

  // Binds and listens; false with *error when the address cannot be had.
  bool Listen(std::string *error);
  uint16_t port() const;
  // Stops accepting and closes every connection; what they were doing
  // ends with their handlers, so the io_context then runs out of work.
  void Stop();
  // Stopped, with nothing left to finish.
  bool Idle() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace kvqscope
