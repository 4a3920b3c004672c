#ifndef KAVO_STATS_STATS_COLLECTOR_H_
#define KAVO_STATS_STATS_COLLECTOR_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/mutex.h"
#include "common/periodic_task.h"
#include "config/config.h"
#include "session/session_manager.h"
#include "stats/stats_report.h"
#include "stats/stats_storage.h"

namespace kavo {

// Frame counts of one counter key in the current statistics interval.
// Handlers add atomically without a lock; the cycle zeroes both at its end.
struct MessageCounters {
  std::atomic<uint64_t> messages_in{0};
  std::atomic<uint64_t> messages_out{0};
};

// The statistics engine of the server: counts published and delivered frames
// per channel and per client for the current interval, writes join events,
// and runs one thread that every stats_interval_seconds writes session and
// channel snapshots, prints the console report when console_output is on,
// and then zeroes the interval counters and the flow-control statistics.
//
// Owned by the service; uses the session manager and the storage, which
// must outlive it. Thread-safe: the counting and join operations may be
// called from any number of handler threads at once.
class StatsCollector {
 public:
  StatsCollector(SessionManager& session_manager, StatsStorage* storage,
                 const StatsSettings& config);
  StatsCollector(SessionManager& session_manager, StatsStorage* storage,
                 const StatsSettings& config, SecondsClock clock);
  // Stops the thread and prints the stopped line.
  ~StatsCollector();
  StatsCollector(const StatsCollector&) = delete;
  StatsCollector& operator=(const StatsCollector&) = delete;

  // Starts the cycle thread and prints the started line; does nothing when
  // it already runs. The first cycle runs at once, the next ones every
  // stats_interval_seconds (as it is at start) after the previous one ended.
  void start();
  // Wakes the thread, waits for its current cycle to end, joins it and
  // prints the stopped line. No cycle starts after stop.
  void stop();

  // +1 frame in (publish) or out (delivery) for (session, channel) and,
  // when client_name is not empty, for (session, client_name, channel).
  void recordPublish(uint32_t session_id, uint32_t channel_id,
                     const std::string& client_name);
  void recordDelivery(uint32_t session_id, uint32_t channel_id,
                      const std::string& client_name);

  // Writes one "join" event with the channel lists as "[1,2],[3]".
  void recordClientJoin(uint32_t session_id, const std::string& client_name,
                        const std::vector<uint32_t>& publish_ids,
                        const std::vector<uint32_t>& subscribe_ids);

  // One cycle: snapshot rows for every session and channel, the report when
  // console_output is on, then the reset of the interval counters and of the
  // flow-control statistics.
  void collectOnce();
  // Gathers the report's data and prints its lines, one Console line each.
  void printReport();

  // (messages_in, messages_out) of a key, or (0, 0) when it was never
  // counted. Never creates an entry.
  std::pair<uint64_t, uint64_t> readClientCounters(
      uint32_t session_id, const std::string& client_name,
      uint32_t channel_id) const;
  std::pair<uint64_t, uint64_t> readChannelCounters(uint32_t session_id,
                                                    uint32_t channel_id) const;

  // Number of cycles completed since construction.
  uint64_t cycleCount() const { return cycles_.load(); }
  // True from start until stop begins.
  bool isRunning() const { return cycle_task_.running(); }

  // The join event's channel text: "[" ids "]" "," "[" ids "]".
  static std::string formatJoinChannels(
      const std::vector<uint32_t>& publish_ids,
      const std::vector<uint32_t>& subscribe_ids);

 private:
  using ChannelKey = std::pair<uint32_t, uint32_t>;
  using ClientKey = std::tuple<uint32_t, std::string, uint32_t>;

  // The counters of a key, created at zero on first use.
  std::shared_ptr<MessageCounters> channelCounters(uint32_t session_id,
                                                   uint32_t channel_id);
  std::shared_ptr<MessageCounters> clientCounters(
      uint32_t session_id, const std::string& client_name, uint32_t channel_id);
  // Server-wide sums over every channel entry.
  std::pair<uint64_t, uint64_t> channelTotals() const;
  void resetCounters();
  ReportData gatherReport();

  // Constant after construction.
  SessionManager& session_manager_;
  StatsStorage* const storage_;  // may be null: nothing is written
  const StatsSettings& config_;  // read at each use
  const SecondsClock clock_;

  std::atomic<uint64_t> cycles_{0};

  // Guards the structure of channel_counters_ (the counters are atomics).
  // Never held together with client_counters_mutex_ or any other lock.
  mutable Mutex channel_counters_mutex_;
  std::map<ChannelKey, std::shared_ptr<MessageCounters>> channel_counters_
      ABSL_GUARDED_BY(channel_counters_mutex_);

  // Guards the structure of client_counters_. Never held together with
  // channel_counters_mutex_ or any other lock. std::less<> lets a lookup
  // use the caller's name without copying it.
  mutable Mutex client_counters_mutex_;
  std::map<ClientKey, std::shared_ptr<MessageCounters>, std::less<>>
      client_counters_ ABSL_GUARDED_BY(client_counters_mutex_);

  // Runs collectOnce on its own thread. Declared last so that it is joined
  // (by the destructor's stop) while everything a cycle touches still exists.
  PeriodicTask cycle_task_;
};

}  // namespace kavo

#endif  // KAVO_STATS_STATS_COLLECTOR_H_
