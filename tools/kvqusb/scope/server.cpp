#include "server.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <list>
#include <optional>

namespace kvqscope {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr size_t kHeaderLimit = 8192;
constexpr size_t kBodyLimit = 1024;

}  // namespace

struct Server::Shared : std::enable_shared_from_this<Server::Shared> {
  Shared(asio::io_context &io_context, const History &h, FrameBuilder::Counts c, ServerSettings s)
      : io(io_context),
        acceptor(io_context),
        history(h),
        counts(std::move(c)),
        settings(std::move(s)),
        policy(settings.address, settings.port) {}

  asio::io_context &io;
  tcp::acceptor acceptor;
  const History &history;
  FrameBuilder::Counts counts;
  ServerSettings settings;
  RequestPolicy policy;
  bool stopped = false;
  // Every open connection, to close them at the stop.
  std::list<std::weak_ptr<beast::tcp_stream>> http_streams;
  std::list<std::function<void()>> closers;
  size_t connections = 0;
  bool accepting = false;

  void Accept();
};

namespace {

using SharedPtr = std::shared_ptr<Server::Shared>;

// Counts a connection for as long as it lives.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(SharedPtr shared) : shared_(std::move(shared)) { ++shared_->connections; }
  ~ConnectionSlot() { --shared_->connections; }
  ConnectionSlot(const ConnectionSlot &) = delete;
  ConnectionSlot &operator=(const ConnectionSlot &) = delete;
  Server::Shared &shared() { return *shared_; }

 private:
  SharedPtr shared_;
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
    closer_ = slot_->shared().closers.insert(slot_->shared().closers.end(), [weak] {
      if (auto self = weak.lock()) self->Close();
    });
    registered_ = true;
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
    if (registered_) {
      slot_->shared().closers.erase(closer_);
      registered_ = false;
    }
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
  std::list<std::function<void()>>::iterator closer_;
  bool registered_ = false;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::unique_ptr<ConnectionSlot> slot, tcp::socket socket)
      : slot_(std::move(slot)), stream_(std::move(socket)) {}

  void Start() {
    std::weak_ptr<HttpSession> weak = shared_from_this();
    closer_ = slot_->shared().closers.insert(slot_->shared().closers.end(), [weak] {
      if (auto self = weak.lock()) self->stream_.close();
    });
    Read();
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kRequestTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code error, size_t) { self->Got(error); });
  }

  void Got(error_code error) {
    if (error == http::error::end_of_stream || error == asio::error::eof ||
        error == beast::error::timeout || error == asio::error::operation_aborted ||
        error == asio::error::connection_reset) {
      return Finish();
    }
    if (error == http::error::header_limit) {
      return Write(ErrorResponse(http::status::request_header_fields_too_large, 11,
                                 "headers too large"));
    }
    if (error == http::error::body_limit) {
      return Write(ErrorResponse(http::status::payload_too_large, 11, "body too large"));
    }
    if (error) {
      // Malformed: an error page, and the connection closes.
      return Write(ErrorResponse(http::status::bad_request, 11, "malformed request"));
    }
    Request request = parser_->release();
    RequestPolicy::Answer answer = slot_->shared().policy.Handle(request);
    if (answer.upgrade) {
      Finish();
      auto session =
          std::make_shared<SocketSession>(std::move(slot_), std::move(stream_));
      session->Start(std::move(request));
      return;
    }
    Write(std::move(answer.response));
  }

  void Write(Response response) {
    response_ = std::move(response);
    const bool keep = response_.keep_alive();
    stream_.expires_after(kRequestTimeout);
    http::async_write(stream_, response_,
                      [self = shared_from_this(), keep](error_code error, size_t) {
                        if (!error && keep) return self->Read();
                        error_code ignored;
                        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                        self->Finish();
                      });
  }

  void Finish() {
    if (registered_) {
      slot_->shared().closers.erase(closer_);
      registered_ = false;
    }
  }

  std::unique_ptr<ConnectionSlot> slot_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{kHeaderLimit + kBodyLimit};
  std::optional<http::request_parser<http::string_body>> parser_;
  Response response_;
  std::list<std::function<void()>>::iterator closer_;
  bool registered_ = true;
};

}  // namespace

void Server::Shared::Accept() {
  accepting = true;
  acceptor.async_accept(asio::make_strand(io), [self = shared_from_this()](error_code error,
                                                                         tcp::socket socket) {
    self->accepting = false;
    if (self->stopped) return;
    if (!error) {
      if (self->connections >= self->settings.max_connections) {
        error_code ignored;
        socket.close(ignored);
      } else {
        auto slot = std::make_unique<ConnectionSlot>(self);
        std::make_shared<HttpSession>(std::move(slot), std::move(socket))->Start();
      }
    }
    self->Accept();
  });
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
  auto closers = shared_->closers;  // closing removes entries
  for (auto &close : closers) close();
}

}  // namespace kvqscope
