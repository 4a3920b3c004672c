#ifndef KAVO_CONFIG_WEBSOCKET_SETTINGS_H_
#define KAVO_CONFIG_WEBSOCKET_SETTINGS_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace kavo {

// The optional "websocket" section: the relay over WebSocket beside gRPC,
// with the same calls, on a port of its own. Off unless a port is given.
// TLS, mutual TLS and tokens come from the "security" section, the largest
// message from "limits".
struct WebSocketSettings {
  std::string host = "0.0.0.0";
  int32_t port = 0;  // 0: off
  // Event loops, one thread each; 0: one per core.
  int32_t threads = 0;
  // Connections open at once; an upgrade beyond them is refused (503).
  int32_t max_connections = 10000;
  // Bytes waiting to be written to one connection; a client that does not
  // read and reaches it is closed, and its subscriptions end.
  int64_t max_buffered_bytes = int64_t{64} << 20;
  // A ping after this long, and the connection closed when its pong has
  // not come this long after.
  int32_t ping_interval_seconds = 20;
  int32_t pong_timeout_seconds = 10;

  bool enabled() const { return port != 0; }
  // The loops to run: `threads`, or the number of cores.
  int32_t threadCount() const;

  // Copies the members present in the section's JSON object.
  void apply(const nlohmann::json& section);
  // False, after printing one line, when a value is out of range.
  bool valid() const;
  nlohmann::json toJson() const;
};

}  // namespace kavo

#endif  // KAVO_CONFIG_WEBSOCKET_SETTINGS_H_
