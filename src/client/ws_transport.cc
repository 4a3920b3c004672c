/*
 * Carries many calls and streams over one WebSocket connection, told apart by request id. The
 * connection is opened on first use and replaced when a later use finds it lost. A call registers
 * a Waiter and blocks for its one answer, while streams register a handler with listen and send
 * under its id. The connection's thread reads, writes and passes messages to onMessage, or a loss
 * to onLost. mutex_ guards the tables of waiters and handlers and is released before a send, a
 * close or a handler, as these can block or need it themselves.
 */
#include "client/ws_transport.h"

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <exception>
#include <optional>
#include <utility>

namespace kavo {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

constexpr char kDefaultPath[] = "/kavomesh/v1";
// Bytes a connection holds unwritten before a sender waits, as a gRPC
// stream's write waits for its flow-control window: a publisher faster than
// the socket slows down instead of queuing without bound.
constexpr uint64_t kMaxUnwrittenBytes = 1 << 20;

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string path;  // with the query
};

Target parseTarget(const std::string& text) {
  Target target;
  std::string rest;
  if (text.rfind("wss://", 0) == 0) {
    target.tls = true;
    rest = text.substr(6);
  } else {
    rest = text.substr(5);  // "ws://"
  }
  const size_t slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  target.path = slash == std::string::npos ? "" : rest.substr(slash);
  if (target.path.empty() || target.path[0] == '?') {
    target.path = kDefaultPath + target.path;
  }
  const size_t colon = authority.rfind(':');
  // A closing bracket at the end means that the last colon is part of an IPv6 address and does not
  // start a port.
  if (colon == std::string::npos || authority.back() == ']') {
    target.host = authority;
    target.port = target.tls ? "443" : "80";
  } else {
    target.host = authority.substr(0, colon);
    target.port = authority.substr(colon + 1);
  }
  if (target.host.size() > 1 && target.host.front() == '[') {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  return target;
}

}  // namespace

// The socket and its thread: one read always pending, writes one at a
// time from a queue. Everything but open() and close() runs on the thread.
class WsTransport::Connection
    : public std::enable_shared_from_this<WsTransport::Connection> {
 public:
  explicit Connection(WsTransport& owner) : owner_(owner) {}
  ~Connection() { close(); }

  // Resolves, connects and shakes hands in the caller's thread, blocking, and starts the
  // connection's thread only once all of it has worked. On failure `why` is set and no thread
  // runs.
  bool open(const Target& target, const ConnectionSecurity& security,
            std::string* why) {
    try {
      tcp::resolver resolver(io_);
      const auto endpoints = resolver.resolve(target.host, target.port);
      if (target.tls) {
        tls_context_.emplace(ssl::context::tls_client);
        if (!security.tls_ca_file.empty()) {
          tls_context_->load_verify_file(security.tls_ca_file);
          tls_context_->set_verify_mode(ssl::verify_peer);
        } else {
          tls_context_->set_default_verify_paths();
          tls_context_->set_verify_mode(ssl::verify_peer);
        }
        if (!security.tls_cert_file.empty()) {
          tls_context_->use_certificate_chain_file(security.tls_cert_file);
          tls_context_->use_private_key_file(security.tls_key_file,
                                             ssl::context::pem);
        }
        tls_ = std::make_unique<TlsStream>(io_, *tls_context_);
        beast::get_lowest_layer(*tls_).connect(endpoints);
        // The server name goes out in the first TLS message (SNI), so it is set before the
        // handshake.
        SSL_set_tlsext_host_name(tls_->next_layer().native_handle(),
                                 target.host.c_str());
        tls_->next_layer().handshake(ssl::stream_base::client);
        handshake(*tls_, target, security);
      } else {
        plain_ = std::make_unique<PlainStream>(io_);
        beast::get_lowest_layer(*plain_).connect(endpoints);
        handshake(*plain_, target, security);
      }
    } catch (const std::exception& e) {
      *why = e.what();
      return false;
    }
    // Queued before run(), which would return at once without pending work. The read holds a
    // shared_ptr to this object, so a shared_ptr must already own it, and the connection stays
    // alive while a read is pending.
    read();
    thread_ = std::thread([this] {
      try {
        io_.run();
      } catch (const std::exception& e) {
        lost(std::string("connection failed: ") + e.what());
      }
    });
    return true;
  }

  // Queues `bytes` for the connection's thread to write. From another
  // thread, waits while the connection holds kMaxUnwrittenBytes unwritten
  // (until they are written or the connection is lost).
  void send(std::string bytes) {
    const uint64_t size = bytes.size();
    {
      MutexLock lock(unwritten_mutex_);
      // The connection's own thread must not wait here, as it is the one that makes room.
      if (thread_.get_id() != std::this_thread::get_id()) {
        // A message waits only while others are unwritten, so one above the limit still gets
        // through alone. With 500 KiB held, a message of 700 KiB waits; with nothing held, one of
        // 3 MiB goes at once.
        while (unwritten_ > 0 && unwritten_ + size > kMaxUnwrittenBytes &&
               !lost_.load()) {
          written_.wait(unwritten_mutex_);
        }
      }
      unwritten_ += size;
    }
    boost::asio::post(
        io_, [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
          self->queue_.push_back(std::move(bytes));
          // The front stays queued until its write completes, so a size of 1 means that no write
          // is running and this one must be started. Beast allows one write at a time on a stream.
          if (self->queue_.size() == 1) self->writeFront();
        });
  }

  // Closes the socket and joins the thread. Not from the thread itself.
  void close() {
    if (!thread_.joinable()) return;
    // The socket is closed on its own thread. The pending read then fails and ends in lost(), so
    // the owner's onLost can run during the join: the owner must still be alive and must not hold
    // mutex_.
    boost::asio::post(io_, [this] {
      beast::error_code ignored;
      if (plain_) beast::get_lowest_layer(*plain_).socket().close(ignored);
      if (tls_) beast::get_lowest_layer(*tls_).socket().close(ignored);
    });
    thread_.join();
  }

  bool isLost() const { return lost_.load(); }

 private:
  using PlainStream = websocket::stream<beast::tcp_stream>;
  using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  template <typename Ws>
  void handshake(Ws& ws, const Target& target,
                 const ConnectionSecurity& security) {
    const std::string token = security.token;
    // The decorator edits the upgrade request, so it must be set before the handshake. An empty
    // token sends no authorization header.
    ws.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& request) {
          request.set(http::field::sec_websocket_protocol, "kavomesh.v1");
          if (!token.empty()) {
            request.set(http::field::authorization, "Bearer " + token);
          }
        }));
    ws.handshake(target.host + ":" + target.port, target.path);
    // Messages are serialized protobuf, which need not be the valid UTF-8 that text messages
    // require.
    ws.binary(true);
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  }

  template <typename F>
  void withStream(F&& f) {
    if (plain_) {
      f(*plain_);
    } else {
      f(*tls_);
    }
  }

  void read() {
    withStream([this](auto& ws) {
      ws.async_read(buffer_, [self = shared_from_this()](
                                 beast::error_code error, size_t) {
        self->onRead(error);
      });
    });
  }

  void onRead(beast::error_code error) {
    if (error) return lost("connection lost: " + error.message());
    ws::ServerMessage message;
    const auto data = buffer_.cdata();
    const bool parsed =
        message.ParseFromArray(data.data(), static_cast<int>(data.size()));
    buffer_.consume(buffer_.size());
    // A message that does not parse is dropped and reading goes on. The next read starts after
    // onMessage returns, so messages are handled one at a time in order of arrival, and a slow
    // handler holds up this connection's reads and writes.
    if (parsed) owner_.onMessage(message);
    read();
  }

  void writeFront() {
    withStream([this](auto& ws) {
      // The buffer only points at the front string. push_back on a deque leaves that string in
      // place, so it stays valid until the pop below.
      ws.async_write(
          boost::asio::buffer(queue_.front()),
          [self = shared_from_this()](beast::error_code error, size_t) {
            self->wrote(self->queue_.front().size());
            self->queue_.pop_front();
            if (error) return;  // the read reports the loss
            if (!self->queue_.empty()) self->writeFront();
          });
    });
  }

  void wrote(uint64_t size) {
    {
      MutexLock lock(unwritten_mutex_);
      unwritten_ -= size;
    }
    written_.notifyAll();
  }

  void lost(const std::string& why) {
    // The first report wins, so onLost runs at most once per connection. lost_ is set before the
    // lock is taken, so a sender that saw it false is already waiting by the time of the
    // notification.
    if (lost_.exchange(true)) return;
    {
      // Senders waiting for room wake up and find the connection lost.
      MutexLock lock(unwritten_mutex_);
    }
    written_.notifyAll();
    owner_.onLost(why);
  }

  WsTransport& owner_;
  boost::asio::io_context io_{1};
  std::optional<ssl::context> tls_context_;
  std::unique_ptr<PlainStream> plain_;
  std::unique_ptr<TlsStream> tls_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;  // on the thread only
  std::atomic<bool> lost_{false};
  // Bytes sent and not yet written; senders wait on written_ for room.
  Mutex unwritten_mutex_;
  CondVar written_;
  uint64_t unwritten_ ABSL_GUARDED_BY(unwritten_mutex_) = 0;
  std::thread thread_;  // joined by close()
};

bool WsTransport::isWebSocketTarget(const std::string& target) {
  return target.rfind("ws://", 0) == 0 || target.rfind("wss://", 0) == 0;
}

WsTransport::WsTransport(std::string target, ConnectionSecurity security)
    : target_(std::move(target)), security_(std::move(security)) {}

WsTransport::~WsTransport() {
  std::vector<std::shared_ptr<Connection>> connections;
  {
    MutexLock lock(mutex_);
    connections.swap(retired_);
    if (connection_) connections.push_back(std::move(connection_));
  }
  // Done without mutex_, because closing joins a thread that may need it in onLost.
  for (auto& connection : connections) connection->close();
}

std::shared_ptr<WsTransport::Connection> WsTransport::connection(
    std::string* why) {
  // Held for the whole attempt, so callers that arrive together share one new connection. mutex_
  // stays free while connecting.
  MutexLock connecting(connect_mutex_);
  {
    MutexLock lock(mutex_);
    if (connection_ && !connection_->isLost()) return connection_;
    // Dropping the last reference here would join the lost connection's thread under mutex_, while
    // that thread may be waiting for it in onLost. The destructor closes retired connections.
    if (connection_) retired_.push_back(std::move(connection_));
    connection_.reset();
  }
  auto fresh = std::make_shared<Connection>(*this);
  Target target = parseTarget(target_);
  // Read while connecting, so a later session id shows only in the next connection. Session 7
  // turns the default path into "/kavomesh/v1?session=7"; a target with its own query is left as
  // it is.
  if (const uint32_t session = session_.load();
      session != 0 && target.path.find('?') == std::string::npos) {
    target.path += "?session=" + std::to_string(session);
  }
  if (!fresh->open(target, security_, why)) return nullptr;
  MutexLock lock(mutex_);
  connection_ = fresh;
  return fresh;
}

bool WsTransport::waitForConnection(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string why;
  // Tries at least once, even with a timeout of 0. The time is checked only between attempts, so a
  // slow attempt can run past it.
  for (;;) {
    if (connection(&why)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

ClientStatus WsTransport::call(const char* call_name, ws::ClientMessage message,
                               ws::ServerMessage* answer,
                               std::chrono::milliseconds timeout) {
  std::string why;
  std::shared_ptr<Connection> connection = this->connection(&why);
  if (!connection) {
    return ClientStatus::transport(
        call_name, grpc::StatusCode::UNAVAILABLE,
        "failed to connect to " + target_ + ": " + why);
  }
  // The map points to this stack object, so it must be out of the map before the return: onMessage
  // and onLost remove it when they set `done`, and the timeout path removes it itself. It is
  // registered before the send so that the answer finds it.
  Waiter waiter;
  uint64_t id = 0;
  {
    MutexLock lock(mutex_);
    id = ++next_id_;
    waiters_[id] = &waiter;
  }
  message.set_request_id(id);
  connection->send(message.SerializeAsString());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mutex_);
  while (!waiter.done) {
    // A timeout of 0 waits without limit. Otherwise an answer that arrives just as the time runs
    // out still counts, and one that comes after the erase is dropped by onMessage.
    if (timeout.count() == 0) {
      answered_.wait(mutex_);
    } else if (!answered_.waitUntil(mutex_, deadline) && !waiter.done) {
      waiters_.erase(id);
      return ClientStatus::transport(
          call_name, grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
    }
  }
  if (!waiter.failure.ok()) return waiter.failure;
  if (waiter.answer.has_error()) {
    return ClientStatus::transport(
        call_name, static_cast<grpc::StatusCode>(waiter.answer.error().code()),
        waiter.answer.error().message());
  }
  *answer = std::move(waiter.answer);
  return ClientStatus();
}

uint64_t WsTransport::listen(Handler handler) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  uint64_t id = 0;
  {
    MutexLock lock(mutex_);
    id = ++next_id_;
    handlers_[id] = shared;
  }
  std::string why;
  if (connection(&why)) return id;
  {
    MutexLock lock(mutex_);
    handlers_.erase(id);
  }
  // The handler gets an end as if from the server, in the caller's thread and before the caller
  // has the id.
  ws::ServerMessage end;
  end.set_request_id(id);
  end.mutable_end()->set_code(grpc::StatusCode::UNAVAILABLE);
  end.mutable_end()->set_message("failed to connect to " + target_ + ": " +
                                 why);
  (*shared)(end);
  return id;
}

uint64_t WsTransport::open(ws::ClientMessage message, Handler handler) {
  const uint64_t id = listen(std::move(handler));
  // If listen could not connect, the handler has had its end and is unregistered, so this sends
  // nothing.
  sendAs(id, std::move(message));
  return id;
}

void WsTransport::cancel(uint64_t id) {
  std::shared_ptr<Connection> connection;
  {
    MutexLock lock(mutex_);
    // The handler stays registered after a cancel, so the stream's end can still reach it.
    if (handlers_.count(id) == 0) return;
    connection = connection_;
  }
  if (!connection) return;
  ws::ClientMessage message;
  message.set_cancel(id);
  connection->send(message.SerializeAsString());
}

bool WsTransport::sendAs(uint64_t id, ws::ClientMessage message) {
  std::shared_ptr<Connection> connection;
  {
    MutexLock lock(mutex_);
    if (handlers_.count(id) == 0) return false;
    connection = connection_;
  }
  if (!connection || connection->isLost()) return false;
  message.set_request_id(id);
  connection->send(message.SerializeAsString());
  // True means queued, not written.
  return true;
}

void WsTransport::forget(uint64_t id) {
  MutexLock lock(mutex_);
  // A handler already picked up by onMessage or onLost can still run after this, so it must own
  // what it uses.
  handlers_.erase(id);
}

void WsTransport::onMessage(const ws::ServerMessage& message) {
  std::shared_ptr<Handler> handler;
  {
    MutexLock lock(mutex_);
    auto waiter = waiters_.find(message.request_id());
    if (waiter != waiters_.end()) {
      waiter->second->answer = message;
      waiter->second->done = true;
      waiters_.erase(waiter);
      // All calls share answered_, so each one wakes and checks its own `done`.
      answered_.notifyAll();
      return;
    }
    auto found = handlers_.find(message.request_id());
    if (found == handlers_.end()) return;
    handler = found->second;
    // After its end an id is unknown, so a later sendAs or cancel for it does nothing. The
    // shared_ptr copy keeps the handler alive for the call below.
    if (message.has_end() || message.has_error()) handlers_.erase(found);
  }
  (*handler)(message);
}

void WsTransport::onLost(const std::string& why) {
  std::map<uint64_t, std::shared_ptr<Handler>> handlers;
  {
    MutexLock lock(mutex_);
    // Filled in under the lock, because a call that times out takes its waiter away under the same
    // lock.
    for (auto& [id, waiter] : waiters_) {
      waiter->failure = ClientStatus::transport(
          "WebSocket", grpc::StatusCode::UNAVAILABLE, why);
      waiter->done = true;
    }
    waiters_.clear();
    handlers.swap(handlers_);
    answered_.notifyAll();
  }
  // Run without mutex_. Each stream sees the loss as an ordinary end with UNAVAILABLE and needs no
  // separate case for it.
  for (auto& [id, handler] : handlers) {
    ws::ServerMessage end;
    end.set_request_id(id);
    end.mutable_end()->set_code(grpc::StatusCode::UNAVAILABLE);
    end.mutable_end()->set_message(why);
    (*handler)(end);
  }
}

}  // namespace kavo
