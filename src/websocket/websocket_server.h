#ifndef KAVO_WEBSOCKET_WEBSOCKET_SERVER_H_
#define KAVO_WEBSOCKET_WEBSOCKET_SERVER_H_

#include <absl/base/thread_annotations.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "config/security_settings.h"
#include "config/websocket_settings.h"
#include "websocket/websocket_backend.h"

namespace kavo {

// Serves the relay over WebSocket: one io_context per event-loop thread,
// connections spread over them in turn, TLS (and mutual TLS) from the
// security settings. A frame published on one loop reaches a subscriber on
// another by a hand-off to the subscriber's own loop; no loop writes to the
// console or waits on anything but its sockets: console lines and the
// calls that write them (joins, subscriptions) run on a blocking pool.
//
// Owned by the server process, which calls start() once the relay engine
// is built and stop() before it goes. start and stop are called from one
// thread; the rest is thread-safe.
class WebSocketServer {
 public:
  // The references must outlive the server.
  WebSocketServer(const WebSocketSettings& settings,
                  const SecuritySettings& security, int64_t max_message_bytes,
                  ForwarderCore& core, SessionManager& sessions,
                  StreamRegistry& streams, const Authorizer& authorizer);
  ~WebSocketServer();
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;

  // Binds, starts the loops and prints the listening line. False, after
  // one line on standard error, when it cannot (port taken, bad TLS files).
  bool start();
  // Ends every subscription with UNAVAILABLE, closes the connections (once
  // their ends are out, or after a short grace), stops and joins the loops.
  void stop();
  // The bound port (the configured one unless it was 0... never 0 here).
  uint16_t port() const { return bound_port_; }
  size_t connectionCount() const;

  // For the connections.
  WebSocketBackend& backend() { return backend_; }
  const WebSocketSettings& settings() const { return settings_; }
  int64_t maxMessageBytes() const { return max_message_bytes_; }
  boost::asio::thread_pool& blockingPool() { return blocking_pool_; }
  // The loop that serves the connections naming `session`.
  boost::asio::io_context& loopFor(const std::string& session);
  // Takes one of max_connections; false when none is left.
  bool admit();
  void leave();
  // Registers a connection's shutDown for stop(); returns the id to untrack.
  uint64_t track(std::function<void()> shut_down);
  void untrack(uint64_t id);

 private:
  void accept();
  // Writes a console line on the blocking pool.
  void log(std::string line, bool error);
  bool setUpTls();

  // Constant after construction.
  const WebSocketSettings settings_;
  const SecuritySettings security_;
  const int64_t max_message_bytes_;

  // Console lines and off-loop work; joined after the loops.
  boost::asio::thread_pool blocking_pool_{1};
  WebSocketBackend backend_;
  std::optional<boost::asio::ssl::context> tls_;

  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<
      boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      work_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;  // on loop 0
  size_t next_loop_ = 0;  // only touched on loop 0
  uint16_t bound_port_ = 0;
  std::atomic<int64_t> connections_{0};

  // Guards the connections' shutdown hooks.
  mutable Mutex tracking_mutex_;
  std::map<uint64_t, std::function<void()>> tracked_
      ABSL_GUARDED_BY(tracking_mutex_);
  uint64_t next_tracking_id_ ABSL_GUARDED_BY(tracking_mutex_) = 0;

  // Declared last: joined (by stop) before the members they use go.
  std::vector<std::thread> threads_;
};

}  // namespace kavo

#endif  // KAVO_WEBSOCKET_WEBSOCKET_SERVER_H_
