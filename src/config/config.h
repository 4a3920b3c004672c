#ifndef KAVO_CONFIG_CONFIG_H_
#define KAVO_CONFIG_CONFIG_H_

#include <cstdint>
#include <optional>
#include <string>

#include "config/limits_settings.h"
#include "config/security_settings.h"
#include "config/websocket_settings.h"

namespace kavo {

// The whole configuration of the server: eight sections, one per object of
// the JSON configuration file. Created once by the entry point with the
// defaults below, filled from the file and the command line, validated, and
// from then on only read, so it is shared between threads without locking.
// Several sections are kept and printed but drive no behaviour; their fields
// say so.

struct ServerSettings {
  // Stores a port from the file or the command line: grpc_port keeps its
  // low 16 bits, and a value outside 0..65535 is also kept as given in
  // grpc_port_out_of_range so that validation rejects it instead of serving
  // on a port nobody asked for (70000 would otherwise become 4464).
  void setGrpcPort(int64_t port);

  std::string grpc_host = "0.0.0.0";
  uint16_t grpc_port = 50351;
  // The last port given when it did not fit 0..65535; empty otherwise.
  std::optional<int64_t> grpc_port_out_of_range;
  int32_t num_threads = 8;        // validated and printed; not applied
  int32_t max_connections = 100;  // kept and printed only
};

struct DatabaseSettings {
  bool enable_persistence = false;    // start-up mode line and db_path check
  std::string db_path;                // validated only
  int32_t cache_size = 1000;          // validated only (at least 100)
  int32_t cache_ttl_seconds = 300;    // kept and printed only
  int32_t connection_pool_size = 20;  // kept and printed only
};

struct StatsSettings {
  bool enable_stats = false;
  // Directory of the statistics database; the default is stored with its
  // leading "~" already expanded (see Config::applyDefaults).
  std::string db_dir = "~/.kavomesh/server/statistics";
  std::string db_name = "kavo_stats.db";
  int32_t stats_interval_seconds = 10;
  int32_t schema_version = 1;
  bool console_output = true;
};

// Output always goes to standard output and error; `output` and `log_file`
// are kept and printed only.
struct LoggingSettings {
  // Lowest level printed: "INFO" (everything; "DEBUG" is the same), "WARN"
  // (warnings and errors) or "ERROR" (errors only), in any case.
  std::string level = "INFO";
  std::string output = "console";
  std::string log_file = "/var/log/kavo/server.log";
  // Whether every line starts with its UTC time in ISO-8601.
  bool timestamps = false;
};

// Kept and printed only.
struct PerformanceSettings {
  int32_t buffer_size = 1000;
  int32_t write_batch_size = 100;
  int32_t flush_interval_ms = 1000;
};

// Read from the file but neither printed nor used, except
// max_channels_per_session: a channel's queue capacity is fixed at 10000
// frames.
struct ChannelSettings {
  int32_t max_channels_per_session = 100;  // validated: at least 1
  uint32_t max_queue_size_per_channel = 10000;
  std::string default_mode = "explicit";
  bool allow_dynamic_subscription = true;
  std::string overflow_policy = "drop_oldest";
  int32_t channel_cleanup_interval_ms = 100;
};

struct SessionSettings {
  int32_t idle_timeout_seconds = 600;  // effective value at least 10
  int32_t cleanup_check_interval_seconds = 60;
  bool enable_session_cleanup = true;
};

// The operators' HTTP port: Prometheus metrics at /metrics and the status
// page at /. Off unless a port is given.
struct MetricsSettings {
  std::string host = "127.0.0.1";  // loopback: not exposed by default
  int32_t port = 0;                // 0: off
  // When not empty, every request must carry it ("Authorization: Bearer"
  // or "?token=").
  std::string token;

  bool enabled() const { return port != 0; }
};

struct Config {
  // Every field takes its default; db_dir is expanded against HOME.
  Config();

  // Sets every field of every section back to its default.
  void applyDefaults();

  ServerSettings server;
  DatabaseSettings database;
  StatsSettings stats;
  LoggingSettings logging;
  PerformanceSettings performance;
  ChannelSettings channel;
  SessionSettings session;
  MetricsSettings metrics;
  LimitsSettings limits;
  SecuritySettings security;
  WebSocketSettings websocket;
};

// Returns `path` with a leading "~" replaced by the value of HOME. An empty
// text, a text not starting with "~", or an unset HOME leave it unchanged.
// Only the tilde is replaced: with HOME=/home/u, "~data" gives "/home/udata".
std::string expandHome(const std::string& path);

}  // namespace kavo

#endif  // KAVO_CONFIG_CONFIG_H_
