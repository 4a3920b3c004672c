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

namespace kavo {

// Frames per second of every live channel over the last minutes, built
// from the channels' published totals sampled about once a second. A
// channel's history goes with its session. Thread-safe.
class ChannelRateHistory {
 public:
  explicit ChannelRateHistory(size_t max_rates = 300);

  // Records the totals of `sessions` taken at `now_seconds` (a steady
  // clock) and forgets every channel not among them.
  void sample(double now_seconds, const std::vector<SessionDetail>& sessions);
  // Frames per second between consecutive samples, oldest first; empty for
  // a channel seen fewer than two times.
  std::vector<double> rates(uint32_t session_id, uint32_t channel_id) const;

 private:
  struct Series {
    double last_seconds = 0;
    uint64_t last_total = 0;
    std::deque<double> rates;
  };

  // Appends `added` frames over `elapsed` seconds, keeping max_rates_.
  void addRate(Series& series, double elapsed, uint64_t added)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  const size_t max_rates_;
  // Guards series_ and last_sample_seconds_; nothing else is taken while it is
  // held.
  mutable Mutex mutex_;
  std::map<std::pair<uint32_t, uint32_t>, Series> series_
      ABSL_GUARDED_BY(mutex_);
  std::optional<double> last_sample_seconds_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace kavo

#endif  // KAVO_METRICS_CHANNEL_RATE_HISTORY_H_
