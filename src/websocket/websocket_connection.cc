/*
 * Carries one client from the accepted socket to its end as a chain of asynchronous operations,
 * each holding a shared pointer to the connection. The request is read and either answered as
 * plain HTTP, passed to the session's loop, or accepted as a WebSocket; after that a read loop
 * feeds the handler while the queue writes. Ping and drain timers run beside the read loop.
 * Closing goes through the socket: closeNow makes the pending read fail, and that failure leads to
 * finish, which releases the timers so that the last reference can go.
 */
#include "websocket/websocket_connection.h"

#include <boost/asio/post.hpp>
#include <chrono>
#include <type_traits>
#include <utility>

#include <unistd.h>

#include "websocket/browser_page.h"
#include "websocket/upgrade_request.h"
#include "websocket/websocket_server.h"

namespace kavo {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Set once in start, this deadline spans the TLS handshake and the reading of the request
// together; accept uses the same length again for the WebSocket handshake.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// Headers of an upgrade are small; a body has no use here.
constexpr uint32_t kHeaderLimit = 16 * 1024;
constexpr uint64_t kBodyLimit = 4 * 1024;
// stop() waits up to this long per connection for the ends to go out.
constexpr int kDrainAttempts = 200;
// 200 attempts of 10 ms make about 2 seconds.
constexpr auto kDrainStep = std::chrono::milliseconds(10);

}  // namespace

// The timers take their executor from ws_, so ws_ has to stay declared before them in the class.
template <class Stream>
WebSocketConnection<Stream>::WebSocketConnection(WebSocketServer& server,
                                                 boost::asio::io_context& loop,
                                                 Stream stream,
                                                 std::string peer)
    : server_(server),
      loop_(loop),
      ws_(std::move(stream)),
      peer_(std::move(peer)),
      ping_timer_(ws_.get_executor()),
      drain_timer_(ws_.get_executor()) {}

template <class Stream>
WebSocketConnection<Stream>::~WebSocketConnection() {
  // Closing a queue that finish has closed already does nothing. The flags below keep the server's
  // books balanced: a connection that was refused or moved away before admission must not give
  // back a slot.
  if (queue_) queue_->close();
  handler_.reset();
  if (admitted_) server_.leave();
  if (tracked_) server_.untrack(tracking_id_);
}

// Called from start and startWith rather than the constructor, because shared_from_this works only
// once a shared pointer owns the object.
template <class Stream>
void WebSocketConnection<Stream>::track() {
  // The hook holds the connection weakly: stop() reaches it while it
  // lives, and its end is its own.
  std::weak_ptr<WebSocketConnection> weak = this->shared_from_this();
  tracking_id_ = server_.track([weak] {
    if (auto self = weak.lock()) self->shutDown();
  });
  tracked_ = true;
}

template <class Stream>
void WebSocketConnection<Stream>::startWith(Request request) {
  track();
  beast::get_lowest_layer(ws_).expires_after(kHandshakeTimeout);
  // Keeps handleRequest from looking up the loop again, so a connection moves at most once.
  placed_ = true;
  handleRequest(std::move(request));
}

template <class Stream>
void WebSocketConnection<Stream>::start() {
  track();
  beast::get_lowest_layer(ws_).expires_after(kHandshakeTimeout);
  // Only a TLS stream has a handshake before HTTP; the branch is settled at compile time because a
  // plain stream has no such call.
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    ws_.next_layer().async_handshake(
        boost::asio::ssl::stream_base::server,
        [self = this->shared_from_this()](beast::error_code error) {
          if (error) return;  // the connection ends with its last operation
          self->readRequest();
        });
  } else {
    readRequest();
  }
}

template <class Stream>
void WebSocketConnection<Stream>::readRequest() {
  // A Beast parser serves one message only, so a fresh one is built in place. Going over either
  // limit ends the read with an error.
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(kBodyLimit);
  http::async_read(
      ws_.next_layer(), buffer_, *parser_,
      [self = this->shared_from_this()](beast::error_code error, size_t) {
        self->onRequest(error);
      });
}

template <class Stream>
void WebSocketConnection<Stream>::onRequest(beast::error_code error) {
  // No answer is sent. Returning drops the reference held by the completion, and with nothing else
  // pending the connection is destroyed.
  if (error) return;
  Request request = parser_->release();
  parser_.reset();
  // Clients wait for the upgrade's answer before they send; anything
  // sent earlier is not a message of this connection.
  buffer_.consume(buffer_.size());
  handleRequest(std::move(request));
}

template <class Stream>
void WebSocketConnection<Stream>::handleRequest(Request request) {
  const UpgradeRequest upgrade = UpgradeRequest::read(
      std::string(request.target()),
      std::string(request[http::field::authorization]),
      std::string(request[http::field::sec_websocket_protocol]));
  // Plain HTTP is settled first: a GET for "/" or the page's path gets the page, and anything
  // else, such as a POST to "/", gets 426.
  if (!websocket::is_upgrade(request)) {
    if (request.method() == http::verb::get &&
        (upgrade.path == "/" || upgrade.path == BrowserPage::kPath)) {
      return respond(http::status::ok, BrowserPage::html(),
                     "text/html; charset=utf-8");
    }
    return respond(http::status::upgrade_required,
                   "Connect with WebSocket to " +
                       std::string(UpgradeRequest::kPath) + "\n",
                   "text/plain");
  }
  if (upgrade.path != UpgradeRequest::kPath) {
    return respond(http::status::not_found,
                   "Unknown path; the relay is at " +
                       std::string(UpgradeRequest::kPath) + "\n",
                   "text/plain");
  }
  // accept names this subprotocol in its answer, and a WebSocket server may name only one that the
  // client offered.
  if (!upgrade.speaks_protocol) {
    return respond(
        http::status::bad_request,
        "Subprotocol " + std::string(UpgradeRequest::kProtocol) + " required\n",
        "text/plain");
  }
  // The connections of one session share a loop, so that a frame reaches
  // its subscribers without a hand-off to another thread. A TLS session
  // cannot change loops: its stream stays where it was accepted.
  if constexpr (!std::is_same_v<Stream, TlsStream>) {
    if (!placed_ && upgrade.session) {
      boost::asio::io_context& target = server_.loopFor(*upgrade.session);
      // Nothing has been admitted or created yet, so this object can simply be dropped after the
      // move.
      if (&target != &loop_) return moveTo(target, std::move(request));
    }
  }
  // Asked for only after the checks and the possible move, so pages and refused requests take no
  // slot and a moved connection is counted once.
  if (!server_.admit()) {
    return respond(http::status::service_unavailable,
                   "Too many WebSocket connections\n", "text/plain");
  }
  admitted_ = true;
  ClientMessageHandler::Identity identity;
  identity.authorization = upgrade.authorization;
  identity.session = upgrade.session;
  identity.peer = peer_;
  // The queue holds the connection weakly: the connection owns it, and
  // closes it before it goes.
  std::weak_ptr<WebSocketConnection> weak = this->shared_from_this();
  queue_ = std::make_shared<OutboundQueue>(
      loop_.get_executor(),
      static_cast<uint64_t>(server_.settings().max_buffered_bytes),
      [weak](const std::string& bytes, MessageOutput::Written done) {
        auto self = weak.lock();
        if (!self) return done(false);
        // The bytes are not copied: they belong to the queue's front item, which stays put until
        // done runs. The queue starts its next write only after done, which keeps to Beast's rule
        // of one write at a time.
        self->ws_.async_write(boost::asio::buffer(bytes),
                              [self, done = std::move(done)](
                                  beast::error_code e, size_t) { done(!e); });
      },
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        // The client does not read: its buffer is full.
        self->server_.backend().log(
            "[⚠️ WebSocket] Closing " + self->peer_ +
                ": outgoing buffer full (client not reading)",
            true);
        self->closeNow();
      });
  // From here on handler_ being set means that an accept or a read loop exists; shutDown and
  // closeNow depend on that.
  handler_ = std::make_unique<ClientMessageHandler>(server_.backend(), queue_,
                                                    std::move(identity));
  accept(request);
}

// An Asio socket is tied to its io_context, so the bare descriptor is released here and wrapped in
// a new socket on the target loop. The request travels along because its bytes are already
// consumed, and startWith goes on from there.
template <class Stream>
void WebSocketConnection<Stream>::moveTo(boost::asio::io_context& target,
                                         Request request) {
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    beast::error_code error;
    tcp::socket& socket = beast::get_lowest_layer(ws_).socket();
    // Read before the release, since the new socket must be told whether the descriptor is IPv4 or
    // IPv6 and this one can no longer say afterwards.
    const tcp::endpoint local = socket.local_endpoint(error);
    tcp::socket::native_handle_type fd = -1;
    if (!error) fd = socket.release(error);
    if (error) return closeNow();
    boost::asio::post(
        target, [&server = server_, &target, fd, protocol = local.protocol(),
                 peer = peer_, request = std::move(request)]() mutable {
          tcp::socket moved(target);
          beast::error_code assign_error;
          moved.assign(protocol, fd, assign_error);
          // Between release and assign no object owns the descriptor, so a failed assign has to
          // close it by hand.
          if (assign_error) {
            ::close(fd);
            return;
          }
          std::make_shared<WebSocketConnection<beast::tcp_stream>>(
              server, target, beast::tcp_stream(std::move(moved)), peer)
              ->startWith(std::move(request));
        });
  }
}

template <class Stream>
void WebSocketConnection<Stream>::respond(http::status status, std::string body,
                                          const char* content_type) {
  // Shared with the completion because async_write only refers to the response, which must live
  // until the write is over.
  auto response = std::make_shared<http::response<http::string_body>>(
      status, 11, std::move(body));
  response->set(http::field::content_type, content_type);
  response->set(http::field::server, "kavomesh");
  response->keep_alive(false);
  response->prepare_payload();
  http::async_write(ws_.next_layer(), *response,
                    [self = this->shared_from_this(), response](
                        beast::error_code, size_t) { self->closeNow(); });
}

template <class Stream>
void WebSocketConnection<Stream>::accept(const Request& request) {
  // The WebSocket stream has its own timeouts, and Beast requires the one of the TCP stream
  // beneath to be off. With the idle timeout off as well, the ping timer is what notices a silent
  // client.
  beast::get_lowest_layer(ws_).expires_never();
  beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = kHandshakeTimeout;
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;  // ours, with their own timing
  ws_.set_option(timeout);
  ws_.set_option(
      websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(http::field::sec_websocket_protocol,
                     UpgradeRequest::kProtocol);
        response.set(http::field::server, "kavomesh");
      }));
  // A larger message fails the read, which ends the connection through onMessage.
  ws_.read_message_max(static_cast<size_t>(server_.maxMessageBytes()));
  ws_.binary(true);
  ws_.auto_fragment(false);
  // Capturing a bare this is enough, as the callback lives inside ws_, a member; a shared pointer
  // here would keep the connection alive forever. Beast calls it from within read operations, so
  // pongs are noticed while a read is pending.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) pong_seen_ = true;
  });
  ws_.async_accept(request,
                   [self = this->shared_from_this()](beast::error_code error) {
                     self->onAccepted(error);
                   });
}

template <class Stream>
void WebSocketConnection<Stream>::onAccepted(beast::error_code error) {
  if (error) {
    // No read loop will start after a failed accept, so it is marked as over for finish to clean
    // up the queue and handler.
    read_over_ = true;
    return finish();
  }
  armPing(server_.settings().ping_interval_seconds);
  // A shutdown that came while the accept was pending only left its flag; it is carried out here.
  if (shutting_down_) startShutdown();
  readMessage();
}

template <class Stream>
void WebSocketConnection<Stream>::readMessage() {
  ws_.async_read(buffer_, [self = this->shared_from_this()](
                              beast::error_code error, size_t) {
    self->onMessage(error);
  });
}

// One turn of the read loop. The next read starts only when this message is dealt with, which
// keeps the order; text messages and those that do not parse are left to the handler, and reading
// goes on.
template <class Stream>
void WebSocketConnection<Stream>::onMessage(beast::error_code error) {
  if (error) {
    read_over_ = true;
    return finish();
  }
  if (ws_.got_text()) {
    handler_->handleText();
    buffer_.consume(buffer_.size());
    return readMessage();
  }
  const auto data = buffer_.cdata();
  // The view points into buffer_, so parse has to be done with it before the bytes are consumed.
  std::optional<wire::ClientMessage> message = handler_->parse(
      std::string_view(static_cast<const char*>(data.data()), data.size()));
  buffer_.consume(buffer_.size());
  if (message && ClientMessageHandler::runsOffLoop(*message)) {
    return handleOffLoop(std::move(*message));
  }
  if (message) handler_->handle(*message);
  readMessage();
}

template <class Stream>
void WebSocketConnection<Stream>::handleOffLoop(wire::ClientMessage message) {
  // No read is pending while the pool works, so no second message can reach the handler meanwhile.
  // The flag is changed only on the loop, which is why the pool posts back before reading on.
  off_loop_ = true;
  boost::asio::post(server_.blockingPool(), [self = this->shared_from_this(),
                                             message = std::move(message)] {
    self->handler_->handle(message);
    boost::asio::post(self->ws_.get_executor(), [self] {
      self->off_loop_ = false;
      if (self->read_over_) return self->finish();
      self->readMessage();
    });
  });
}

template <class Stream>
void WebSocketConnection<Stream>::armPing(int seconds) {
  // Setting a new expiry cancels a wait still pending, whose handler then gets an error and
  // returns.
  ping_timer_.expires_after(std::chrono::seconds(seconds));
  ping_timer_.async_wait(
      [self = this->shared_from_this()](beast::error_code error) {
        self->onPingTimer(error);
      });
}

// Alternates between two states: send a ping and wait the pong timeout, then check and wait the
// rest of the interval. With an interval of 30 s and a timeout of 10 s, pings go out at 30 s and
// 60 s and the check between them falls at 40 s.
template <class Stream>
void WebSocketConnection<Stream>::onPingTimer(beast::error_code error) {
  // A cancel can come too late for a handler already queued without an error; finished_ stops that
  // one from arming the timer again.
  if (error || finished_) return;
  const WebSocketSettings& settings = server_.settings();
  if (awaiting_pong_) {
    if (!pong_seen_) {
      server_.backend().log(
          "[⚠️ WebSocket] Closing " + peer_ + ": no pong within " +
              std::to_string(settings.pong_timeout_seconds) + "s",
          true);
      return closeNow();
    }
    awaiting_pong_ = false;
    return armPing(settings.ping_interval_seconds -
                   settings.pong_timeout_seconds);
  }
  awaiting_pong_ = true;
  // Cleared before the ping goes out, so that a pong from an earlier round does not count for this
  // one.
  pong_seen_ = false;
  ws_.async_ping({}, [self = this->shared_from_this()](beast::error_code) {});
  armPing(settings.pong_timeout_seconds);
}

template <class Stream>
void WebSocketConnection<Stream>::shutDown() {
  boost::asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
    self->shutting_down_ = true;
    // Without a handler the connection is still in its TLS or HTTP stage, with no subscriptions to
    // end.
    if (!self->handler_) return self->closeNow();
    if (!self->ws_.is_open()) return;  // accept pending
    self->startShutdown();
  });
}

template <class Stream>
void WebSocketConnection<Stream>::startShutdown() {
  handler_->endAll(absl::UnavailableError("Server shutting down"),
                   "server shutting down");
  closeWhenDrained(kDrainAttempts);
}

// Polls until the subscriptions are gone, the queue is empty, including the message being written,
// and no message is on the pool. Then it sends a close frame with "going away"; when the attempts
// run out it cuts the socket and drops what is left.
template <class Stream>
void WebSocketConnection<Stream>::closeWhenDrained(int attempts_left) {
  if (finished_) return;
  const bool drained = handler_->subscriptionCount() == 0 &&
                       queue_->bufferedBytes() == 0 && !off_loop_;
  if (!drained && attempts_left > 0) {
    drain_timer_.expires_after(kDrainStep);
    drain_timer_.async_wait([self = this->shared_from_this(),
                             attempts_left](beast::error_code error) {
      if (!error) self->closeWhenDrained(attempts_left - 1);
    });
    return;
  }
  if (!drained) return closeNow();
  ws_.async_close(websocket::close_code::going_away,
                  [self = this->shared_from_this()](beast::error_code) {
                    self->closeNow();
                  });
}

template <class Stream>
void WebSocketConnection<Stream>::closeNow() {
  // Errors are ignored because the client may have disconnected already.
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both,
                                                 ignored);
  beast::get_lowest_layer(ws_).close();
  if (!handler_) return;  // no read loop: nothing else to end
  // With a read still pending, its failure calls finish; this call covers a read loop that ended
  // earlier.
  if (read_over_) finish();
}

template <class Stream>
void WebSocketConnection<Stream>::finish() {
  if (finished_ || off_loop_) return;  // handleOffLoop comes back here
  // Set first so that a nested call returns at once. Cancelling the timers releases the references
  // their handlers hold, and closing the queue before endAll means that whatever is still sent
  // gets refused.
  finished_ = true;
  ping_timer_.cancel();
  drain_timer_.cancel();
  if (queue_) queue_->close();
  // Subscriptions end without a status: nothing can reach the client.
  if (handler_) handler_->endAll(std::nullopt, "connection closed");
}

// The member definitions are in this source file, so the stream types in use must be instantiated
// here for other files to link; a new stream type needs its own line.
template class WebSocketConnection<beast::tcp_stream>;
template class WebSocketConnection<TlsStream>;

}  // namespace kavo
