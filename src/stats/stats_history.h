#ifndef KAVO_STATS_STATS_HISTORY_H_
#define KAVO_STATS_STATS_HISTORY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "session/session_manager.h"

namespace kavo {

// One row of session_snapshots. The in and out totals are server-wide, as
// the collector writes them on every session's row.
struct SessionSample {
  int64_t time = 0;  // Unix seconds
  uint32_t session_id = 0;
  uint32_t client_count = 0;
  uint32_t channel_count = 0;
  uint64_t server_messages_in = 0;
  uint64_t server_messages_out = 0;
  // Flow-control pauses advised to the session's publishers in the
  // interval; zero for rows written without them.
  uint64_t pause_triggers = 0;
  uint64_t pause_cycles = 0;
};

// One row of channel_snapshots: the frames in and out are the interval's.
struct ChannelSample {
  int64_t time = 0;  // Unix seconds
  uint32_t session_id = 0;
  uint32_t channel_id = 0;
  uint32_t publisher_count = 0;
  uint32_t subscriber_count = 0;
  uint32_t queue_size = 0;
  uint64_t frames_in = 0;
  uint64_t frames_out = 0;
};

// One row of channel_latency: the interval's drops, the largest backlog at
// its end and the waits of the frames delivered in it (microseconds).
struct LatencySample {
  int64_t time = 0;  // Unix seconds
  uint32_t session_id = 0;
  uint32_t channel_id = 0;
  uint64_t frames_dropped = 0;
  uint64_t max_backlog = 0;
  uint64_t frames = 0;
  uint64_t wait_p50_us = 0;
  uint64_t wait_p90_us = 0;
  uint64_t wait_p99_us = 0;
};

// One "join" row of session_events.
struct JoinRecord {
  int64_t time = 0;  // Unix seconds
  uint32_t session_id = 0;
  std::string client_name;
  std::string publish_channels;
};

// The recorded history of a statistics database, each list in time order
// (then by session and channel). A plain value.
struct StatsHistory {
  std::vector<SessionSample> sessions;
  std::vector<ChannelSample> channels;
  // session_cleanup rows, as the cleanup recorded them (microseconds).
  std::vector<SessionLifecycleStats> cleanups;
  std::vector<JoinRecord> joins;
  // channel_latency rows; empty for a database written before it existed.
  std::vector<LatencySample> latencies;

  // The session ids that appear anywhere, ascending.
  std::vector<uint32_t> sessionIds() const;
  // The channel ids of `session_id` that appear in channel samples,
  // ascending.
  std::vector<uint32_t> channelIds(uint32_t session_id) const;
  bool empty() const {
    return sessions.empty() && channels.empty() && cleanups.empty() &&
           joins.empty() && latencies.empty();
  }
};

}  // namespace kavo

#endif  // KAVO_STATS_STATS_HISTORY_H_
