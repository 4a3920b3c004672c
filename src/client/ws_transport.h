#ifndef KAVO_CLIENT_WS_TRANSPORT_H_
#define KAVO_CLIENT_WS_TRANSPORT_H_

#include <absl/base/thread_annotations.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/client_status.h"
#include "client/connection_security.h"
#include "common/cond_var.h"
#include "common/mutex.h"
#include "kavomesh_ws.pb.h"

namespace kavo {

// One WebSocket connection to a KavoMesh relay, for a client whose target
// is "ws://host:port" or "wss://host:port" (an optional path and query
// follow; the path defaults to /kavomesh/v1). Sends ClientMessages and
// hands each ServerMessage to whoever waits for its request_id: a call
// blocked in `call`, or the handler of a subscription. Connects on first
// use; a lost connection fails what waits and is made again by the next
// call. The token goes in the Authorization header; TLS as the security
// settings say.
//
// Owns one thread that runs the connection. Thread-safe.
class WsTransport {
 public:
  using Handler = std::function<void(const ws::ServerMessage&)>;

  // Whether `target` names this transport.
  static bool isWebSocketTarget(const std::string& target);

  WsTransport(std::string target, ConnectionSecurity security);
  // Closes the connection and joins its thread.
  ~WsTransport();
  WsTransport(const WsTransport&) = delete;
  WsTransport& operator=(const WsTransport&) = delete;

  // Sends `message` under a fresh request_id and waits for the answer
  // with that id (zero timeout: no limit). UNAVAILABLE when the server
  // cannot be reached or the connection is lost, DEADLINE_EXCEEDED when no
  // answer came in time, and the server's status for an `error` answer;
  // `call_name` names the call in the status.
  ClientStatus call(const char* call_name, ws::ClientMessage message,
                    ws::ServerMessage* answer,
                    std::chrono::milliseconds timeout);
  // Sends `message` under a fresh request_id without waiting; every
  // message the server sends with that id goes to `handler`, on the
  // transport's thread, until an `end` or `error` (or a lost connection,
  // reported as an `end` UNAVAILABLE). Returns the id.
  uint64_t open(ws::ClientMessage message, Handler handler);
  // Registers `handler` for a fresh id without sending anything; a failed
  // connection is reported to it as an `end` UNAVAILABLE at once.
  uint64_t listen(Handler handler);
  // Asks the server to end the subscription `id`.
  void cancel(uint64_t id);
  // Sends `message` as it is, request_id included, to the handler opened
  // as `id` (whose messages carry that id), e.g. a publish stream's frames.
  // False when the connection is gone.
  bool sendAs(uint64_t id, ws::ClientMessage message);
  // Forgets the handler of `id` without telling the server.
  void forget(uint64_t id);
  // Connects unless connected; false when it cannot within `timeout`.
  bool waitForConnection(std::chrono::milliseconds timeout);
  // The session the client's calls name. Connections made after it is set
  // carry it as the URL's `session` parameter (unless the target has a
  // query of its own), so that a proxy routes them like the gRPC calls and
  // the server serves the session's connections on one event loop.
  void setSession(uint32_t session_id) { session_.store(session_id); }

 private:
  class Connection;
  struct Waiter {
    bool done = false;
    ws::ServerMessage answer;
    ClientStatus failure;
  };

  // The current connection, made when there is none. Null on failure,
  // with `why` set.
  std::shared_ptr<Connection> connection(std::string* why);
  void onMessage(const ws::ServerMessage& message);
  void onLost(const std::string& why);

  const std::string target_;
  const ConnectionSecurity security_;

  // Guards the members below. Never held while a handler runs or a
  // connection is made.
  Mutex mutex_;
  CondVar answered_;
  uint64_t next_id_ ABSL_GUARDED_BY(mutex_) = 0;
  std::map<uint64_t, Waiter*> waiters_ ABSL_GUARDED_BY(mutex_);
  std::map<uint64_t, std::shared_ptr<Handler>> handlers_
      ABSL_GUARDED_BY(mutex_);
  std::shared_ptr<Connection> connection_ ABSL_GUARDED_BY(mutex_);
  // Connections lost and replaced; closed by the destructor (a connection
  // may be replaced from its own thread, which cannot join itself).
  std::vector<std::shared_ptr<Connection>> retired_ ABSL_GUARDED_BY(mutex_);

  // Serialises the making of connections.
  Mutex connect_mutex_;
  std::atomic<uint32_t> session_{0};
};

}  // namespace kavo

#endif  // KAVO_CLIENT_WS_TRANSPORT_H_
