#ifndef KAVO_METRICS_STATUS_JSON_H_
#define KAVO_METRICS_STATUS_JSON_H_

#include <cstdint>
#include <string>
#include <vector>

#include "metrics/channel_rate_history.h"
#include "session/session_manager.h"

namespace kavo {

// The server-wide values beside the sessions on the status page.
struct StatusTotals {
  int64_t now_us = 0;             // wall clock
  double started_at_seconds = 0;  // the process's start (Unix seconds)
  uint64_t frames_published = 0;  // since the server started
  uint64_t frames_delivered = 0;
  uint64_t retired_frames_dropped = 0;  // by channels that have gone
};

// The status page's data as one JSON object: the server's version, uptime
// and totals, then every session with its clients (how each receives,
// since when, its advised pauses) and channels (queues, drops, rates,
// waits), each with the flags that mark trouble: a full queue, a
// subscriber far behind or stalled, a publisher paused lately.
// Stateless.
class StatusJson {
 public:
  // A subscriber is far behind when its backlog reaches this share of the
  // queue's capacity or, while the queue is full, of the queue: then it is
  // holding frames that the queue drops.
  static constexpr double kFarBehindShare = 0.5;
  // A subscriber with a backlog that has taken nothing for this long is
  // stalled; a publisher advised a pause this recently is paused.
  static constexpr int64_t kStalledMicros = 5000000;
  static constexpr int64_t kRecentPauseMicros = 5000000;

  static std::string render(const std::vector<SessionDetail>& sessions,
                            const ChannelRateHistory& history,
                            const StatusTotals& totals);

  static bool farBehind(uint64_t backlog, const ChannelDetail& channel);
  static bool stalled(const SubscriberBacklog& subscriber, int64_t now_us);
};

}  // namespace kavo

#endif  // KAVO_METRICS_STATUS_JSON_H_
