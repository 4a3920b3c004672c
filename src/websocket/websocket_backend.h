#ifndef KAVO_WEBSOCKET_WEBSOCKET_BACKEND_H_
#define KAVO_WEBSOCKET_WEBSOCKET_BACKEND_H_

#include <atomic>
#include <functional>
#include <string>

#include "relay/forwarder_core.h"
#include "relay/stream_registry.h"
#include "security/authorizer.h"
#include "session/session_manager.h"

namespace kavo {

// What the WebSocket transport borrows from the relay engine: the calls,
// the sessions (a subscription holds its session against the idle cleanup),
// the registry of push streams shared with the gRPC streams (one stream per
// reader whatever the transport), the authorizer, and a console that writes
// off the event loops. Owned by the server; every member outlives the
// connections.
struct WebSocketBackend {
  // Writes one console line, to standard error when `error`. Must not block
  // the caller: the server hands the line to a thread of its own.
  using LineWriter = std::function<void(std::string line, bool error)>;

  WebSocketBackend(ForwarderCore& core_in, SessionManager& sessions_in,
                   StreamRegistry& streams_in, const Authorizer& authorizer_in,
                   LineWriter log_in)
      : core(core_in),
        sessions(sessions_in),
        streams(streams_in),
        authorizer(authorizer_in),
        log(std::move(log_in)) {}

  ForwarderCore& core;
  SessionManager& sessions;
  StreamRegistry& streams;
  const Authorizer& authorizer;
  const LineWriter log;
  // Set when the server stops: subscriptions no longer open.
  std::atomic<bool> shutting_down{false};
};

}  // namespace kavo

#endif  // KAVO_WEBSOCKET_WEBSOCKET_BACKEND_H_
