/*
 * Accepts WebSocket connections on one port and spreads them over single-threaded event loops.
 * start() prepares TLS, creates the loops, binds, arms the first accept and only then starts the
 * threads; after that accept() re-arms itself on loop 0 and gives each new socket to the next loop
 * in turn. Connections use admit() and leave() for their place under the limit, and track() and
 * untrack() for their shutdown hook. stop() runs those hooks, waits briefly, then takes down the
 * threads, the pool and the loops in that order.
 */
#include "websocket/websocket_server.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <exception>
#include <utility>

#include "common/console.h"
#include "websocket/websocket_connection.h"

namespace kavo {
namespace {

namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// stop() gives the connections this long to send their ends and close.
constexpr auto kCloseGrace = std::chrono::seconds(3);

}  // namespace

WebSocketServer::WebSocketServer(const WebSocketSettings& settings,
                                 const SecuritySettings& security,
                                 int64_t max_message_bytes, ForwarderCore& core,
                                 SessionManager& sessions,
                                 StreamRegistry& streams,
                                 const Authorizer& authorizer)
    : settings_(settings),
      security_(security),
      max_message_bytes_(max_message_bytes),
      backend_(core, sessions, streams, authorizer,
               [this](std::string line, bool error) {
                 log(std::move(line), error);
               }) {}

WebSocketServer::~WebSocketServer() { stop(); }

void WebSocketServer::log(std::string line, bool error) {
  // The pool has a single thread, so lines are written one at a time, in the order they were
  // posted.
  boost::asio::post(blocking_pool_, [line = std::move(line), error] {
    if (error) {
      Console::err(line);
    } else {
      Console::out(line);
    }
  });
}

// With TLS off this succeeds and leaves tls_ empty, which is what accept() tests to choose between
// plain and TLS connections.
bool WebSocketServer::setUpTls() {
  if (!security_.tlsEnabled()) return true;
  try {
    tls_.emplace(ssl::context::tls_server);
    tls_->set_options(ssl::context::default_workarounds |
                      ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    tls_->use_certificate_chain_file(security_.tls_cert_file);
    tls_->use_private_key_file(security_.tls_key_file, ssl::context::pem);
    if (!security_.client_ca_file.empty()) {
      tls_->load_verify_file(security_.client_ca_file);
      // verify_peer alone would still let in a client that sends no certificate; the second flag
      // makes its handshake fail.
      tls_->set_verify_mode(ssl::verify_peer |
                            ssl::verify_fail_if_no_peer_cert);
    }
    return true;
  } catch (const std::exception& e) {
    Console::err(std::string("❌ WebSocket TLS set-up failed: ") + e.what());
    tls_.reset();
    return false;
  }
}

bool WebSocketServer::start() {
  if (!setUpTls()) return false;
  const int32_t count = settings_.threadCount();
  for (int32_t i = 0; i < count; ++i) {
    // One thread per loop: the loop's handlers never run concurrently.
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    // Without a guard, run() would return at once on a loop that has no connection yet, and its
    // thread would end.
    work_.push_back(boost::asio::make_work_guard(*loops_.back()));
  }
  try {
    const tcp::endpoint endpoint(boost::asio::ip::make_address(settings_.host),
                                 static_cast<uint16_t>(settings_.port));
    acceptor_ = std::make_unique<tcp::acceptor>(*loops_[0]);
    acceptor_->open(endpoint.protocol());
    acceptor_->set_option(tcp::acceptor::reuse_address(true));
    acceptor_->bind(endpoint);
    acceptor_->listen(boost::asio::socket_base::max_listen_connections);
    bound_port_ = acceptor_->local_endpoint().port();
  } catch (const std::exception& e) {
    Console::err("❌ WebSocket server failed to listen on " + settings_.host +
                 ":" + std::to_string(settings_.port) + ": " + e.what());
    // The acceptor and the guards refer to the loops, so they go first. Empty loops_ also makes a
    // later stop() return at once.
    acceptor_.reset();
    work_.clear();
    loops_.clear();
    return false;
  }
  // Armed before any thread runs, so this first use of next_loop_ on the caller's thread cannot
  // race with loop 0.
  accept();
  for (auto& loop : loops_) {
    threads_.emplace_back([&loop] {
      // A handler that throws must not end the loop for its connections.
      for (;;) {
        try {
          // Returns normally once the loop is stopped or out of work. After an exception it may be
          // called again without a restart, and the remaining handlers carry on.
          loop->run();
          return;
        } catch (const std::exception& e) {
          Console::err(std::string("❌ WebSocket loop error: ") + e.what());
        }
      }
    });
  }
  Console::out(std::string("🔌 WebSocket server listening on ") +
               (tls_ ? "wss://" : "ws://") + settings_.host + ":" +
               std::to_string(bound_port_) + "/kavomesh/v1 (" +
               std::to_string(count) + " event loops)");
  return true;
}

void WebSocketServer::accept() {
  boost::asio::io_context& loop = *loops_[next_loop_];
  next_loop_ = (next_loop_ + 1) % loops_.size();
  // The new socket is bound to the chosen loop, but the handler itself runs on loop 0, the
  // acceptor's own. With three loops, connections go to 0, 1, 2, 0 and so on.
  acceptor_->async_accept(
      loop, [this, &loop](beast::error_code error, tcp::socket socket) {
        // Returning without another accept() ends the chain at shutdown. Any other error only
        // skips this socket, and accepting continues.
        if (error == boost::asio::error::operation_aborted ||
            !acceptor_->is_open()) {
          return;
        }
        if (!error) {
          beast::error_code ignored;
          const tcp::endpoint remote = socket.remote_endpoint(ignored);
          const std::string peer = remote.address().to_string() + ":" +
                                   std::to_string(remote.port());
          beast::tcp_stream stream(std::move(socket));
          if (tls_) {
            std::make_shared<
                WebSocketConnection<beast::ssl_stream<beast::tcp_stream>>>(
                *this, loop,
                beast::ssl_stream<beast::tcp_stream>(std::move(stream), *tls_),
                peer)
                ->start();
          } else {
            std::make_shared<WebSocketConnection<beast::tcp_stream>>(
                *this, loop, std::move(stream), peer)
                ->start();
          }
        }
        accept();
      });
}

// The same name gives the same loop for as long as the loop count stays the same. Call it only
// between start() and stop(): with no loops the modulo would divide by zero.
boost::asio::io_context& WebSocketServer::loopFor(const std::string& session) {
  return *loops_[std::hash<std::string>{}(session) % loops_.size()];
}

// fetch_add returns the count before the add, so with a limit of 2 the callers that see 0 and 1
// get in, and one that sees 2 takes its add back. Each true must be matched by one leave(), a
// false by none.
bool WebSocketServer::admit() {
  if (connections_.fetch_add(1) < settings_.max_connections) return true;
  connections_.fetch_sub(1);
  return false;
}

void WebSocketServer::leave() { connections_.fetch_sub(1); }

uint64_t WebSocketServer::track(std::function<void()> shut_down) {
  MutexLock lock(tracking_mutex_);
  const uint64_t id = ++next_tracking_id_;
  tracked_[id] = std::move(shut_down);
  return id;
}

void WebSocketServer::untrack(uint64_t id) {
  MutexLock lock(tracking_mutex_);
  tracked_.erase(id);
}

size_t WebSocketServer::connectionCount() const {
  MutexLock lock(tracking_mutex_);
  return tracked_.size();
}

void WebSocketServer::stop() {
  if (loops_.empty()) return;
  backend_.shutting_down = true;
  // The acceptor lives on loop 0: closed there.
  boost::asio::post(*loops_[0], [this] {
    beast::error_code ignored;
    acceptor_->close(ignored);
  });
  std::vector<std::function<void()>> hooks;
  {
    MutexLock lock(tracking_mutex_);
    // Copied so that the hooks run without the lock: one that led to untrack() would otherwise
    // block on this mutex or change the map during the loop.
    for (auto& [id, hook] : tracked_) hooks.push_back(hook);
  }
  for (auto& hook : hooks) hook();
  const auto deadline = std::chrono::steady_clock::now() + kCloseGrace;
  // Polls every 10 ms and leaves early once the last connection has untracked itself; after the
  // grace, whatever remains is cut off.
  while (connectionCount() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  work_.clear();
  // Dropping the guards is not enough while sockets still have operations pending; stop() makes
  // run() return regardless.
  for (auto& loop : loops_) loop->stop();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  // Work on the pool may still post to the loops: done before they go.
  // Handlers that never ran may hold connections, released with the loops.
  blocking_pool_.join();
  acceptor_.reset();
  loops_.clear();
}

}  // namespace kavo
