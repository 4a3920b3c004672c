#ifndef KAVO_STATS_STATS_COLLECTOR_H_
#define KAVO_STATS_STATS_COLLECTOR_H_

#include <array>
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
#include "stats/stats_writer.h"

namespace kavo {

// Frame counts of one counter key in the current statistics interval.
// Handlers add under the map's mutex; the cycle takes each value with one
// atomic exchange against zero, so no count is lost or counted twice.
struct MessageCounters {
  std::atomic<uint64_t> messages_in{0};
  std::atomic<uint64_t> messages_out{0};
};

// The statistics engine of the server: counts published and delivered frames
// per channel and per client for the current interval, queues join events,
// and runs one thread that every stats_interval_seconds (at least every
// second) takes the interval's counts, queues session and channel snapshots
// with them, prints the console report with the same numbers when
// console_output is on, and zeroes the flow-control statistics. Counters of
// sessions that no longer exist are freed by the cycle that takes their
// last counts.
//
// Owned by the service; uses the session manager and the writer, which
// must outlive it. Thread-safe: the counting and join operations may be
// called from any number of handler threads at once.
class StatsCollector {
 public:
  // `writer` may be null: then nothing is written.
  StatsCollector(SessionManager& session_manager, StatsWriter* writer,
                 const StatsSettings& config);
  StatsCollector(SessionManager& session_manager, StatsWriter* writer,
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

  // Queues one "join" event with the channel lists as "[1,2],[3]".
  void recordClientJoin(uint32_t session_id, const std::string& client_name,
                        const std::vector<uint32_t>& publish_ids,
                        const std::vector<uint32_t>& subscribe_ids);

  // One cycle: takes (reads and zeroes) the interval's counts, queues
  // snapshot rows for every session and channel, prints the report with the
  // same counts when console_output is on, resets the flow-control
  // statistics and ends the writer's cycle.
  void collectOnce();
  // Prints the report of the current, untaken counts without resetting
  // them, one Console line each.
  void printReport();

  // The pause between cycles for a configured interval: at least a second,
  // so that 0 or a negative value cannot make cycles run back to back.
  static int64_t cycleIntervalMicros(int32_t stats_interval_seconds);

  // A channel's waits per DeliveryPath.
  using PathWaits = std::array<WaitSnapshot, kDeliveryPathCount>;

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
  using Counts = std::pair<uint64_t, uint64_t>;  // (in, out)

  // The counts of one interval, each counter read once.
  struct IntervalCounts {
    uint64_t total_in = 0;  // server-wide sums
    uint64_t total_out = 0;
    std::map<ChannelKey, Counts> channels;  // non-zero entries only
    std::map<ClientKey, Counts> clients;
  };

  // Adds one frame in or out to the counters of a key, creating them at
  // zero on first use. The add happens under the map's mutex, so that the
  // cycle can free an entry without losing a count.
  void countChannel(uint32_t session_id, uint32_t channel_id, bool in);
  void countClient(uint32_t session_id, const std::string& client_name,
                   uint32_t channel_id, bool in);
  // Reads and zeroes every counter once; frees the entries of sessions not
  // in `live` (ascending ids), whose counts are taken for the last time.
  IntervalCounts takeCounts(const std::vector<uint32_t>& live);
  // The current counts without taking them.
  IntervalCounts peekCounts();
  // Queues one channel_latency row per live channel: its drops, largest
  // backlog and the waits of the frames it delivered since the previous
  // cycle.
  void queueLatency(int64_t now);
  void queueSnapshots(const std::vector<SessionSummary>& sessions,
                      const IntervalCounts& counts,
                      const FlowControlStatsMap& flow, int64_t now);
  // `flow` holds the cycle's taken flow-control statistics; without it the
  // current ones are looked up.
  ReportData gatherReport(const std::vector<SessionSummary>& sessions,
                          const IntervalCounts& counts,
                          const FlowControlStatsMap* flow, int64_t now);

  // Constant after construction.
  SessionManager& session_manager_;
  StatsWriter* const writer_;    // may be null: nothing is written
  const StatsSettings& config_;  // read at each use
  const SecondsClock clock_;

  std::atomic<uint64_t> cycles_{0};

  // The wait histograms and drop totals of every live channel at the
  // previous cycle, to take each interval's share as a difference. Held
  // only inside queueLatency, never with another lock.
  struct ChannelTotals {
    PathWaits waits{};
    uint64_t dropped = 0;
  };
  Mutex latency_mutex_;
  std::map<ChannelKey, ChannelTotals> last_totals_
      ABSL_GUARDED_BY(latency_mutex_);

  // Guards channel_counters_: its structure and every add to a counter.
  // Never held together with client_counters_mutex_ or any other lock.
  mutable Mutex channel_counters_mutex_;
  std::map<ChannelKey, MessageCounters> channel_counters_
      ABSL_GUARDED_BY(channel_counters_mutex_);

  // Guards client_counters_ likewise. Never held together with
  // channel_counters_mutex_ or any other lock. std::less<> lets a lookup
  // use the caller's name without copying it.
  mutable Mutex client_counters_mutex_;
  std::map<ClientKey, MessageCounters, std::less<>> client_counters_
      ABSL_GUARDED_BY(client_counters_mutex_);

  // Runs collectOnce on its own thread. Declared last so that it is joined
  // (by the destructor's stop) while everything a cycle touches still exists.
  PeriodicTask cycle_task_;
};

}  // namespace kavo

#endif  // KAVO_STATS_STATS_COLLECTOR_H_
