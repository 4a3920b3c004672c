#ifndef KAVO_METRICS_SERVER_METRICS_H_
#define KAVO_METRICS_SERVER_METRICS_H_

#include <string>

#include "metrics/call_metrics.h"
#include "metrics/channel_rate_history.h"
#include "relay/traffic_counters.h"
#include "session/session_manager.h"

namespace kavo {

// Renders what the metrics port serves: the Prometheus page and the status
// page's JSON, from one snapshot of the sessions per request, and samples
// the channel rates behind the status page's charts. Holds references to
// objects that must outlive it. Thread-safe.
class ServerMetrics {
 public:
  ServerMetrics(const SessionManager& sessions, const TrafficCounters& traffic,
                const CallMetrics& calls);

  // The whole Prometheus text page. Per-session series (queues, channel
  // totals, backlogs) exist only for live sessions.
  std::string prometheusText() const;
  // Sessions, clients and channels with their queues, totals, backlogs and
  // recent frames per second, as one JSON object.
  std::string statusJson() const;
  // Takes one sample of every channel's total for the rate history.
  void sampleRates(double now_seconds);

 private:
  const SessionManager& sessions_;
  const TrafficCounters& traffic_;
  const CallMetrics& calls_;
  ChannelRateHistory history_;
};

}  // namespace kavo

#endif  // KAVO_METRICS_SERVER_METRICS_H_
