#ifndef KAVO_TOOLS_CLI_CLI_SETTINGS_H_
#define KAVO_TOOLS_CLI_CLI_SETTINGS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "cli/frame_builder.h"
#include "client/connection_security.h"

namespace kavo {

// Everything kavomesh-cli's command line can set; each subcommand reads the
// fields it declares.
struct CliSettings {
  // Every subcommand.
  std::string server = "127.0.0.1:50351";
  ConnectionSecurity security;  // TLS and token; plain by default
  double timeout_seconds = 5;
  uint32_t session_id = 0;
  std::string client_name;
  // publish, subscribe: "SESSION/CHANNEL", instead of -s and -c.
  std::string address;
  uint32_t channel_id = 0;
  bool json = false;
  bool no_join = false;  // publish, subscribe: use an earlier join

  // token new: the scope of the new token (empty: every one).
  std::vector<uint32_t> token_sessions;
  std::vector<std::string> token_clients;
  bool token_admin = false;

  // join: proposals and channels.
  std::vector<uint32_t> publish_channels;
  std::vector<uint32_t> subscribe_channels;
  float update_rate_hz = 0;
  float speed_ratio_threshold = 0;
  uint32_t expected_clients = 0;
  uint32_t flow_control_window_size = 0;
  std::string coupling_mode;
  std::string control_mode;
  uint32_t sync_window_size = 0;

  // publish.
  FrameOptions frame;
  std::string frame_json;
  bool from_stdin = false;
  uint64_t count = 1;
  double rate_hz = 0;  // 0: as fast as the server answers
  bool honor_pauses = false;
  bool quiet = false;
  bool stream = false;  // standard input's lines over one publish stream
  // Start after the channel's last acknowledged sequence.
  bool continue_sequence = false;

  // subscribe: streamed unless `poll`.
  bool poll = false;
  double poll_rate_hz = 20;     // with `poll`
  uint64_t frame_limit = 0;     // 0: until interrupted
  double duration_seconds = 0;  // 0: no limit
  uint32_t max_count = 0;
  bool ack = false;
  std::vector<uint32_t>
      channel_ids;            // every channel given; channel_id is the first
  bool verbose = false;       // each frame with its channel
  bool no_reconnect = false;  // publish, subscribe: end when the server goes

  // stats: the database to read and, optionally, the HTML report to write.
  std::string stats_db;
  std::string html_out;

  // top: one screen and exit, the initial sort, the refresh interval and a
  // fixed width (0: the terminal's).
  bool once = false;
  std::string sort = "session";
  double interval_seconds = 1;
  int width = 0;

  // watch: channels to watch (empty: all).
  std::vector<uint32_t> watch_channels;

  // ack.
  uint64_t acked_sequence = 0;
  uint32_t received_count = 0;
};

}  // namespace kavo

#endif  // KAVO_TOOLS_CLI_CLI_SETTINGS_H_
