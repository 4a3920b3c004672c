#ifndef KAVO_METRICS_CHANNEL_RATE_HISTORY_H_
#define KAVO_METRICS_CHANNEL_RATE_HISTORY_H_

#include <absl/base/thread_annotations.h>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "session/session_manager.h"
#include "session/wait_histogram.h"

namespace kavo {

// What a channel did lately: frames per second between consecutive samples
// (oldest first) and the waits of the frames delivered over the last
// samples.
struct ChannelTrend {
  std::vector<double> published_rates;
  std::vector<double> delivered_rates;
  std::vector<double> dropped_rates;
  WaitSnapshot recent_waits;  // both delivery paths
  double recent_seconds = 0;  // the span recent_waits covers
};

// Frames per second of every live channel over the last minutes, built
// from the channels' totals sampled about once a second, and the waits of
// the last few samples. A channel's history goes with its session; the
// frames it dropped are kept in a server-wide sum. Thread-safe.
class ChannelRateHistory {
 public:
  // `max_rates` rates are kept per channel; recent waits span `wait_samples`
  // samples.
  explicit ChannelRateHistory(size_t max_rates = 300, size_t wait_samples = 10);

  // Records the totals of `sessions` taken at `now_seconds` (a steady
  // clock) and forgets every channel not among them.
  void sample(double now_seconds, const std::vector<SessionDetail>& sessions);
  // Published frames per second between consecutive samples, oldest first;
  // empty for a channel seen fewer than two times.
  std::vector<double> rates(uint32_t session_id, uint32_t channel_id) const;
  // Everything kept of one channel; empty for an unknown one.
  ChannelTrend trend(uint32_t session_id, uint32_t channel_id) const;
  // Frames dropped by channels that have gone since their last sample.
  uint64_t retiredDrops() const;

 private:
  struct Series {
    double last_seconds = 0;
    uint64_t last_published = 0;
    uint64_t last_delivered = 0;
    uint64_t last_dropped = 0;
    std::deque<double> published;
    std::deque<double> delivered;
    std::deque<double> dropped;
    // (sample time, waits of both paths), oldest first.
    std::deque<std::pair<double, WaitSnapshot>> waits;
  };

  // Appends the rates since the series' last sample (or, for a new series,
  // since the previous sample of the history, counting all its frames).
  void addRates(Series& series, double elapsed, const ChannelDetail& channel)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void push(std::deque<double>& rates, double rate) const;

  const size_t max_rates_;
  const size_t wait_samples_;
  // Guards the members below; nothing else is taken while it is held.
  mutable Mutex mutex_;
  std::map<std::pair<uint32_t, uint32_t>, Series> series_
      ABSL_GUARDED_BY(mutex_);
  std::optional<double> last_sample_seconds_ ABSL_GUARDED_BY(mutex_);
  uint64_t retired_drops_ ABSL_GUARDED_BY(mutex_) = 0;
};

}  // namespace kavo

#endif  // KAVO_METRICS_CHANNEL_RATE_HISTORY_H_
