#include "server.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <list>
#include <map>
#include <optional>

#include "connection_table.h"
#include "request_reader.h"

namespace kvqscope {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// A response that the client does not take within this long ends the
// connection.
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// A refusal gets this long to reach the client before the close.
constexpr auto kRefusalTimeout = std::chrono::seconds(2);

ConnectionTable::Limits TableLimits(const ServerSettings &settings) {
  ConnectionTable::Limits limits;
  limits.total = settings.max_connections;
  // On loopback every client has the same address: a share per address
  // would only halve the slots.
  limits.per_address = settings.address.is_loopback() ? settings.max_connections
                                                      : settings.max_per_address;
  return limits;
}

}  // namespace

struct Server::Shared : std::enable_shared_from_this<Server::Shared> {
  Shared(asio::io_context &io_context, const History &h, FrameBuilder::Counts c, ServerSettings s)
      : io(io_context),
        acceptor(io_context),
        history(h),
        counts(std::move(c)),
        settings(std::move(s)),
        policy(settings.address, settings.port),
        table(TableLimits(settings)) {}

  asio::io_context &io;
  tcp::acceptor acceptor;
  const History &history;
  FrameBuilder::Counts counts;
  ServerSettings settings;
  RequestPolicy policy;
  bool stopped = false;
  // Who holds the slots, and how to close each (at the stop, or to make
  // room for a new connection).
  ConnectionTable table;
  struct Held {
    std::function<void()> close;
    std::function<bool()> unread;  // bytes have come that were not read yet
  };
  std::map<ConnectionTable::Id, Held> closers;
  size_t connections = 0;  // sessions alive, closed or not
  bool accepting = false;

  void Accept();
  // A new connection: let in, making room when the slots are full, or
  // (its address over its share) closed at once.
  void Admit(tcp::socket socket);
  ConnectionTable::Unread Unread() {
    return [this](ConnectionTable::Id id) {
      auto held = closers.find(id);
      return held != closers.end() && held->second.unread();
    };
  }
  // Looks again soon whether there is room for a new connection.
  asio::steady_timer room_timer{io};
};

namespace {

using SharedPtr = std::shared_ptr<Server::Shared>;

// A connection's slot for as long as it lives: its place in the table
// (given up when it closes, or taken away to make room) and its closer.
class ConnectionSlot {
 public:
  ConnectionSlot(SharedPtr shared, ConnectionTable::Id id) : shared_(std::move(shared)), id_(id) {
    ++shared_->connections;
  }
  ~ConnectionSlot() {
    Release();
    --shared_->connections;
  }
  ConnectionSlot(const ConnectionSlot &) = delete;
  ConnectionSlot &operator=(const ConnectionSlot &) = delete;
  Server::Shared &shared() { return *shared_; }

  void SetCloser(std::function<void()> close, std::function<bool()> unread) {
    shared_->closers[id_] = {std::move(close), std::move(unread)};
  }
  void Set(ConnectionTable::State state) {
    shared_->table.Set(id_, state, std::chrono::steady_clock::now());
  }
  void Touch() { shared_->table.Touch(id_, std::chrono::steady_clock::now()); }
  // Out of the table: its slot is free.
  void Release() {
    shared_->table.Remove(id_);
    shared_->closers.erase(id_);
  }

 private:
  SharedPtr shared_;
  ConnectionTable::Id id_;
};

class SocketSession : public std::enable_shared_from_this<SocketSession> {
 public:
  SocketSession(std::unique_ptr<ConnectionSlot> slot, beast::tcp_stream stream)
      : slot_(std::move(slot)),
        socket_(std::move(stream)),
        timer_(socket_.get_executor()),
        builder_(slot_->shared().history, slot_->shared().settings.stream, slot_->shared().counts) {}

  void Start(Request request) {
    std::weak_ptr<SocketSession> weak = shared_from_this();
    slot_->SetCloser(
        [weak] {
          if (auto self = weak.lock()) self->Close();
        },
        [] { return false; });
    slot_->Set(ConnectionTable::State::kSocket);
    beast::get_lowest_layer(socket_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(10);
    timeouts.idle_timeout = std::chrono::seconds(30);
    timeouts.keep_alive_pings = true;  // a page that answers no ping is gone
    socket_.set_option(timeouts);
    socket_.read_message_max(kMaxControlBytes);
    socket_.auto_fragment(false);
    socket_.async_accept(request, [self = shared_from_this()](error_code error) {
      if (error) return self->Ended();
      self->Opened();
    });
  }

  void Close() {
    error_code ignored;
    beast::get_lowest_layer(socket_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(socket_).close();
    timer_.cancel();
  }

 private:
  void Opened() {
    Send(slot_->shared().settings.hello);
    Read();
  }

  void Read() {
    socket_.async_read(incoming_, [self = shared_from_this()](error_code error, size_t) {
      if (error) return self->Ended();
      self->Received();
    });
  }

  void Received() {
    slot_->Touch();
    if (!socket_.got_text()) return Refuse("text messages only");
    std::string text = beast::buffers_to_string(incoming_.data());
    incoming_.consume(incoming_.size());
    std::string error;
    auto control = ParseControl(text, slot_->shared().settings.stream.channels, &error);
    if (!control) return Refuse(error);
    if (control->kind == Control::Kind::kRecord) {
      const auto &record = slot_->shared().settings.record;
      if (!record) return Refuse("this scope records nothing: start it with --record FILE");
      record(control->record);
    } else if (control->kind == Control::Kind::kView) {
      view_ = control->view;
      have_view_ = true;
    } else {
      wanted_ = true;  // one frame owed, however often it is asked for
    }
    MaybeSendFrame();
    Read();
  }

  // A malformed message: say why and close.
  void Refuse(const std::string &why) {
    websocket::close_reason reason(websocket::close_code::policy_error);
    reason.reason = why.substr(0, 120);
    socket_.async_close(reason, [self = shared_from_this()](error_code) { self->Ended(); });
    closing_ = true;
  }

  void MaybeSendFrame() {
    if (!wanted_ || !have_view_ || writing_ || waiting_ || closing_) return;
    const auto now = std::chrono::steady_clock::now();
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / slot_->shared().settings.max_frame_rate));
    if (last_frame_ && now < *last_frame_ + interval) {
      waiting_ = true;
      timer_.expires_at(*last_frame_ + interval);
      timer_.async_wait([self = shared_from_this()](error_code error) {
        self->waiting_ = false;
        if (!error) self->MaybeSendFrame();
      });
      return;
    }
    wanted_ = false;
    last_frame_ = now;
    Send(builder_.Build(view_));
  }

  void Send(std::string text) {
    outgoing_ = std::move(text);
    writing_ = true;
    socket_.text(true);
    socket_.async_write(asio::buffer(outgoing_),
                        [self = shared_from_this()](error_code error, size_t) {
                          self->writing_ = false;
                          if (error) return self->Ended();
                          self->MaybeSendFrame();
                        });
  }

  void Ended() {
    slot_->Release();
    timer_.cancel();
  }

  std::unique_ptr<ConnectionSlot> slot_;
  websocket::stream<beast::tcp_stream> socket_;
  asio::steady_timer timer_;
  FrameBuilder builder_;
  beast::flat_buffer incoming_;
  std::string outgoing_;
  View view_;
  bool have_view_ = false;
  bool wanted_ = false;
  bool writing_ = false;
  bool waiting_ = false;
  bool closing_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_frame_;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::unique_ptr<ConnectionSlot> slot, tcp::socket socket)
      : slot_(std::move(slot)),
        stream_(std::move(socket)),
        deadline_(stream_.get_executor()),
        reader_(std::chrono::steady_clock::now()) {}

  void Start() {
    std::weak_ptr<HttpSession> weak = shared_from_this();
    slot_->SetCloser(
        [weak] {
          if (auto self = weak.lock()) self->Close();
        },
        [weak] {
          auto self = weak.lock();
          error_code ignored;
          return self && self->stream_.socket().available(ignored) > 0;
        });
    error_code ignored;
    stream_.socket().non_blocking(true, ignored);  // read only what has come
    WaitForRequest();
  }

 private:
  using Step = RequestReader::Step;

  // The request must have come whole by the reader's deadline; bytes that
  // came with the previous one may already hold it.
  void WaitForRequest() {
    slot_->Set(ConnectionTable::State::kWaiting);
    stream_.expires_never();
    deadline_.expires_at(reader_.deadline());
    deadline_.async_wait([weak = weak_from_this()](error_code error) {
      auto self = weak.lock();
      if (!error && self) self->DeadlinePassed();
    });
    Parse();
  }

  void Parse() {
    size_t used = 0;
    const std::string_view bytes(static_cast<const char *>(buffer_.data().data()),
                                 buffer_.size());
    Step step = reader_.Feed(bytes, std::chrono::steady_clock::now(), &used);
    buffer_.consume(used);
    Act(std::move(step));
  }

  void Act(Step step) {
    switch (step.kind) {
      case Step::Kind::kNeedMore:
        return ReadMore();
      case Step::Kind::kRequest:
        deadline_.cancel();
        return Answer(reader_.Take());
      case Step::Kind::kRefuse:
        deadline_.cancel();
        if (reader_.head()) StripBodyForHead(&step.response);
        return Write(std::move(step.response), kRefusalTimeout);
      case Step::Kind::kClose:
        deadline_.cancel();
        return Close();
    }
  }

  void ReadMore() {
    if (buffer_.size() >= buffer_.max_size()) {
      // The parser holds no more than its limits: this cannot be a request.
      return Act({Step::Kind::kRefuse, ErrorResponse(http::status::bad_request, 11,
                                                     "malformed request")});
    }
    // Waits for bytes and reads them only then, in the handler: bytes that
    // came stay in the socket until this connection's turn, where a new
    // connection's look at it (whether it may be pushed out) sees them.
    reading_ = true;
    stream_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this()](error_code error) {
          self->reading_ = false;
          if (self->expired_) return self->Act(self->reader_.Expire());
          if (error) return self->Close();
          error_code read_error;
          const size_t n = self->stream_.socket().read_some(
              self->buffer_.prepare(std::min<size_t>(
                  4096, self->buffer_.max_size() - self->buffer_.size())),
              read_error);
          self->buffer_.commit(n);
          if (read_error == asio::error::would_block) return self->ReadMore();
          if (read_error) return self->Close();  // closed by the client, or reset
          self->Parse();
        });
  }

  void DeadlinePassed() {
    expired_ = true;
    // A read in progress ends with operation_aborted and acts on the
    // expiry; otherwise the request is being answered already.
    if (reading_) stream_.socket().cancel();
  }

  void Answer(Request request) {
    RequestPolicy::Answer answer = slot_->shared().policy.Handle(request);
    if (answer.upgrade) {
      auto session = std::make_shared<SocketSession>(std::move(slot_), std::move(stream_));
      session->Start(std::move(request));
      return;
    }
    Write(std::move(answer.response), kWriteTimeout);
  }

  void Write(Response response, std::chrono::seconds timeout) {
    slot_->Set(ConnectionTable::State::kBusy);
    response_ = std::move(response);
    const bool keep = response_.keep_alive();
    stream_.expires_after(timeout);
    http::async_write(stream_, response_,
                      [self = shared_from_this(), keep](error_code error, size_t) {
                        if (!error && keep && !self->closed_) {
                          self->reader_.Begin(std::chrono::steady_clock::now());
                          return self->WaitForRequest();
                        }
                        error_code ignored;
                        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                        self->Close();
                      });
  }

  void Close() {
    closed_ = true;
    deadline_.cancel();
    error_code ignored;
    stream_.socket().close(ignored);
    if (slot_) slot_->Release();
  }

  std::unique_ptr<ConnectionSlot> slot_;
  beast::tcp_stream stream_;
  asio::steady_timer deadline_;
  RequestReader reader_;
  beast::flat_buffer buffer_{kHeaderLimit + kBodyLimit + 1024};
  Response response_;
  bool reading_ = false;
  bool expired_ = false;
  bool closed_ = false;
};

}  // namespace

void Server::Shared::Accept() {
  if (stopped) return;
  if (!table.Room(std::chrono::steady_clock::now(), Unread())) {
    // No room: new connections wait in the listen queue, in their order.
    accepting = true;
    room_timer.expires_after(std::chrono::milliseconds(20));
    room_timer.async_wait([self = shared_from_this()](error_code error) {
      self->accepting = false;
      if (!error) self->Accept();
    });
    return;
  }
  accepting = true;
  acceptor.async_accept(asio::make_strand(io), [self = shared_from_this()](error_code error,
                                                                         tcp::socket socket) {
    self->accepting = false;
    if (self->stopped) return;
    if (!error) self->Admit(std::move(socket));
    self->Accept();
  });
}

void Server::Shared::Admit(tcp::socket socket) {
  error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) return;
  const ConnectionTable::Admission admission =
      table.Admit(peer.address(), std::chrono::steady_clock::now(), Unread());
  if (admission.evicted) {
    auto held = closers.find(*admission.evicted);

    if (held != closers.end()) {
      auto close = std::move(held->second.close);
      closers.erase(held);
      close();
    }
  }
  if (!admission.admitted) {
    socket.close(error);
    return;
  }
  auto slot = std::make_unique<ConnectionSlot>(shared_from_this(), *admission.admitted);
  std::make_shared<HttpSession>(std::move(slot), std::move(socket))->Start();
}

Server::Server(asio::io_context &io, const History &history, FrameBuilder::Counts counts,
               ServerSettings settings)
    : shared_(std::make_shared<Shared>(io, history, std::move(counts), std::move(settings))) {}

Server::~Server() { Stop(); }

bool Server::Listen(std::string *error) {
  error_code ec;
  const tcp::endpoint endpoint(shared_->settings.address, shared_->settings.port);
  auto fail = [&](const char *what) {
    *error = std::string(what) + " " + endpoint.address().to_string() + " port " +
             std::to_string(endpoint.port()) + ": " + ec.message();
    return false;
  };
  shared_->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("cannot open a socket for");
  shared_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  shared_->acceptor.bind(endpoint, ec);
  if (ec) return fail("cannot listen on");
  shared_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot listen on");
  // With --port 0 the policy must know the port the system chose.
  shared_->settings.port = shared_->acceptor.local_endpoint().port();
  shared_->policy = RequestPolicy(shared_->settings.address, shared_->settings.port);
  shared_->Accept();
  return true;
}

uint16_t Server::port() const { return shared_->settings.port; }

bool Server::Idle() const { return shared_->connections == 0 && !shared_->accepting; }

void Server::Stop() {
  if (shared_->stopped) return;

  shared_->stopped = true;
  error_code ignored;
  shared_->acceptor.close(ignored);
  shared_->room_timer.cancel();
  auto closers = shared_->closers;  // closing removes entries
  for (auto &[id, held] : closers) held.close();
}

}  // namespace kvqscope
