/*
 * Sets section defaults, keeps a port's stored and rejected forms in step, and expands "~" in
 * paths.
 */
#include "config/config.h"

#include <cstdint>
#include <cstdlib>

namespace kavo {

void ServerSettings::setGrpcPort(int64_t port) {
  grpc_port = static_cast<uint16_t>(port);
  if (port < 0 || port > UINT16_MAX) {
    grpc_port_out_of_range = port;
  } else {
    // A later port that fits withdraws an earlier rejection: 70000 and then 8080 leaves nothing to
    // refuse.
    grpc_port_out_of_range.reset();
  }
}

Config::Config() { applyDefaults(); }

void Config::applyDefaults() {
  server = ServerSettings{};
  database = DatabaseSettings{};
  stats = StatsSettings{};
  // Expanded here so that db_dir is usable, with HOME set, even when no file gives it.
  stats.db_dir = expandHome(stats.db_dir);
  logging = LoggingSettings{};
  performance = PerformanceSettings{};
  channel = ChannelSettings{};
  session = SessionSettings{};
  metrics = MetricsSettings{};
  limits = LimitsSettings{};
  websocket = WebSocketSettings{};
}

std::string expandHome(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  const char* home = std::getenv("HOME");
  if (home == nullptr) return path;
  return std::string(home) + path.substr(1);
}

}  // namespace kavo
