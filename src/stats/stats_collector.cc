/*
 * Counts frames as handlers report them and turns the counts, once per cycle, into database rows
 * and a console report. recordPublish and recordDelivery add to a per-channel and a per-client
 * map; collectOnce empties both, takes the flow-control statistics, and passes the same values to
 * queueSnapshots and gatherReport. Waits and drops take another route: queueLatency subtracts the
 * totals remembered from the previous cycle from the current ones. Each of the three maps has its
 * own mutex, and they are locked one after another, not nested.
 */
#include "stats/stats_collector.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/console.h"

namespace kavo {
namespace {

std::string idList(const std::vector<uint32_t>& ids) {
  std::string text = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ",";
    text += std::to_string(ids[i]);
  }
  return text + "]";
}

}  // namespace

// The clock only stamps rows and reports. The pause between cycles is handed to the periodic task
// as a duration and does not depend on it.
StatsCollector::StatsCollector(SessionManager& session_manager,
                               StatsWriter* writer, const StatsSettings& config)
    : StatsCollector(session_manager, writer, config, wallClockSeconds) {}

StatsCollector::StatsCollector(SessionManager& session_manager,
                               StatsWriter* writer, const StatsSettings& config,
                               SecondsClock clock)
    : session_manager_(session_manager),
      writer_(writer),
      config_(config),
      clock_(std::move(clock)) {}

StatsCollector::~StatsCollector() { stop(); }

void StatsCollector::start() {
  // The configured value is printed as given; the pause is at least 1 s.
  const int64_t interval_us =
      cycleIntervalMicros(config_.stats_interval_seconds);
  // The started line is printed only if the task really started. As the first cycle runs at once
  // on its own thread, its report can appear before that line.
  if (!cycle_task_.start(
          interval_us, [this] { collectOnce(); },
          PeriodicTask::FirstRun::kAtOnce, "The stats collector")) {
    return;
  }
  Console::out("📊 Stats collector started (interval: " +
               std::to_string(config_.stats_interval_seconds) + "s)");
}

void StatsCollector::stop() {
  // Stopping comes before printing, so the report of a cycle still in progress precedes the
  // stopped line.
  cycle_task_.stop();
  Console::out("📊 Stats collector stopped");
}

void StatsCollector::countChannel(uint32_t session_id, uint32_t channel_id,
                                  bool in) {
  MutexLock lock(channel_counters_mutex_);
  // try_emplace builds the atomics in place, since they can be neither copied nor moved, and
  // leaves an existing entry untouched. The reference is used only while the lock is held, because
  // a cycle may erase the entry afterwards.
  MessageCounters& counters =
      channel_counters_.try_emplace(ChannelKey(session_id, channel_id))
          .first->second;
  (in ? counters.messages_in : counters.messages_out).fetch_add(1);
}

void StatsCollector::countClient(uint32_t session_id,
                                 const std::string& client_name,
                                 uint32_t channel_id, bool in) {
  MutexLock lock(client_counters_mutex_);
  // Looks up with a view first and builds a ClientKey, which copies the name, only on a miss.
  // Search and insertion share one lock, so no cycle can erase the entry between them.
  auto it = client_counters_.find(
      std::make_tuple(session_id, std::string_view(client_name), channel_id));
  if (it == client_counters_.end()) {
    it = client_counters_
             .try_emplace(ClientKey(session_id, client_name, channel_id))
             .first;
  }
  (in ? it->second.messages_in : it->second.messages_out).fetch_add(1);
}

void StatsCollector::recordPublish(uint32_t session_id, uint32_t channel_id,
                                   const std::string& client_name) {
  countChannel(session_id, channel_id, /*in=*/true);
  // Frames without a client name count for the channel alone, so client counts can add up to less
  // than the channel's. The two adds also use separate locks: a cycle running between them puts
  // the channel's share in one interval and the client's in the next.
  if (client_name.empty()) return;
  countClient(session_id, client_name, channel_id, /*in=*/true);
}

void StatsCollector::recordDelivery(uint32_t session_id, uint32_t channel_id,
                                    const std::string& client_name) {
  countChannel(session_id, channel_id, /*in=*/false);
  if (client_name.empty()) return;
  countClient(session_id, client_name, channel_id, /*in=*/false);
}

std::string StatsCollector::formatJoinChannels(
    const std::vector<uint32_t>& publish_ids,
    const std::vector<uint32_t>& subscribe_ids) {
  // Empty lists keep their brackets: no publish ids and the subscribe id 3 give "[],[3]".
  return idList(publish_ids) + "," + idList(subscribe_ids);
}

void StatsCollector::recordClientJoin(
    uint32_t session_id, const std::string& client_name,
    const std::vector<uint32_t>& publish_ids,
    const std::vector<uint32_t>& subscribe_ids) {
  // Returning here also skips the formatting and the clock read when there is nowhere to write.
  if (writer_ == nullptr) return;
  // Queued, never written on the handler's thread; a full queue costs the
  // row and is reported by the writer.
  writer_->enqueue(SessionEventRow{
      "join", session_id, client_name,
      formatJoinChannels(publish_ids, subscribe_ids), clock_()});
}

std::pair<uint64_t, uint64_t> StatsCollector::readClientCounters(
    uint32_t session_id, const std::string& client_name,
    uint32_t channel_id) const {
  MutexLock lock(client_counters_mutex_);
  auto it = client_counters_.find(
      std::make_tuple(session_id, std::string_view(client_name), channel_id));
  // (0, 0) does not prove that the key was never used: the counters restart at zero in each cycle,
  // and entries of ended sessions are erased.
  if (it == client_counters_.end()) return {0, 0};
  return {it->second.messages_in.load(), it->second.messages_out.load()};
}

std::pair<uint64_t, uint64_t> StatsCollector::readChannelCounters(
    uint32_t session_id, uint32_t channel_id) const {
  MutexLock lock(channel_counters_mutex_);
  auto it = channel_counters_.find(ChannelKey(session_id, channel_id));
  if (it == channel_counters_.end()) return {0, 0};
  return {it->second.messages_in.load(), it->second.messages_out.load()};
}

int64_t StatsCollector::cycleIntervalMicros(int32_t stats_interval_seconds) {
  constexpr int64_t kMicrosPerSecond = 1000000;
  // The maximum is taken in 64 bits so that the product is too: 3600 s becomes 3600000000, which
  // does not fit in 32 bits. An interval of 0 becomes 1000000.
  return std::max<int64_t>(stats_interval_seconds, 1) * kMicrosPerSecond;
}

namespace {

// Takes (or only reads) the counters of one map into `counts`, summing the
// in/out totals when `totals` is given. Entries whose session is not in
// `live` are erased after their counts were taken.
template <typename Map, typename Counts>
void drain(Map& map, bool take, const std::vector<uint32_t>* live,
           std::map<typename Map::key_type, Counts>* counts, uint64_t* total_in,
           uint64_t* total_out) {
  for (auto it = map.begin(); it != map.end();) {
    MessageCounters& counters = it->second;
    const uint64_t in =
        take ? counters.messages_in.exchange(0) : counters.messages_in.load();
    const uint64_t out =
        take ? counters.messages_out.exchange(0) : counters.messages_out.load();
    if (total_in != nullptr) *total_in += in;
    if (total_out != nullptr) *total_out += out;
    // Idle keys are left out, so whoever looks up a key in `counts` must read a missing one as (0,
    // 0).
    if (in != 0 || out != 0) counts->emplace(it->first, Counts(in, out));
    // Works for both maps because the session id is the first element of the channel pair and of
    // the client tuple.
    const uint32_t session_id = std::get<0>(it->first);
    // The binary search needs `live` in ascending order; with unsorted ids, entries of living
    // sessions could be erased. A null `live` keeps every entry.
    if (live != nullptr &&
        !std::binary_search(live->begin(), live->end(), session_id)) {
      // erase returns the next valid iterator; incrementing the erased one would be undefined
      // behaviour.
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}

// Drops the fraction, so 35.7 becomes 35. Percentiles lie between 0 and the last bound, so the
// cast cannot overflow.
uint64_t micros(double value) { return static_cast<uint64_t>(value); }

// Writes every bucket, zeros included, without its bounds: a reader matches the numbers to
// boundsMicros() by position, the last one being the overflow bucket.
std::string bucketsJson(const WaitSnapshot& waits) {
  std::string text = "[";
  for (size_t i = 0; i < waits.counts.size(); ++i) {
    if (i > 0) text += ",";
    text += std::to_string(waits.counts[i]);
  }
  return text + "]";
}

// The waits of one interval, per path, in the row.
void fillWaits(const StatsCollector::PathWaits& waits, ChannelLatencyRow* row) {
  const WaitSnapshot& poll = waits[static_cast<size_t>(DeliveryPath::kPoll)];
  const WaitSnapshot& stream =
      waits[static_cast<size_t>(DeliveryPath::kStream)];
  // Percentiles of two paths cannot be averaged, so the buckets are merged and the percentiles
  // computed again. With 4 poll waits in the 20 to 50 bucket and 4 stream waits in the 100 to 200
  // bucket, the medians are 35 and 150, but the merged one is 50.
  WaitSnapshot all = poll;
  all += stream;
  row->frames = all.count();
  row->wait_sum_us = all.sum_micros;
  row->wait_p50_us = micros(all.percentileMicros(0.5));
  row->wait_p90_us = micros(all.percentileMicros(0.9));
  row->wait_p99_us = micros(all.percentileMicros(0.99));
  row->poll_frames = poll.count();
  row->poll_p50_us = micros(poll.percentileMicros(0.5));
  row->poll_p99_us = micros(poll.percentileMicros(0.99));
  row->stream_frames = stream.count();
  row->stream_p50_us = micros(stream.percentileMicros(0.5));
  row->stream_p99_us = micros(stream.percentileMicros(0.99));
  row->wait_buckets = bucketsJson(all);
}

// Reports the furthest-behind subscriber, not a sum over them; a channel without subscribers gives
// 0.
uint64_t maxBacklog(const ChannelDetail& channel) {
  uint64_t largest = 0;
  for (const SubscriberBacklog& subscriber : channel.subscribers) {
    largest = std::max(largest, subscriber.backlog);
  }
  return largest;
}

// {"pause_triggers":N,"pause_cycles":M}: the flow-control pauses advised to
// the clients of `session_id` in the interval.
std::string pauseStatsJson(const FlowControlStatsMap& flow,
                           uint32_t session_id) {
  uint64_t triggers = 0;
  uint64_t cycles = 0;
  // Keys are ordered by session and then by name, and an empty name sorts first, so this finds the
  // session's first client. For session 7 the loop ends at the first key of a later session.
  for (auto it = flow.lower_bound(std::make_pair(session_id, std::string()));
       it != flow.end() && it->first.first == session_id; ++it) {
    triggers += it->second.trigger_count;
    cycles += it->second.total_pause_cycles;
  }
  return "{\"pause_triggers\":" + std::to_string(triggers) +
         ",\"pause_cycles\":" + std::to_string(cycles) + "}";
}

}  // namespace

StatsCollector::IntervalCounts StatsCollector::takeCounts(
    const std::vector<uint32_t>& live) {
  IntervalCounts counts;
  {
    MutexLock lock(channel_counters_mutex_);
    drain(channel_counters_, /*take=*/true, &live, &counts.channels,
          &counts.total_in, &counts.total_out);
  }
  MutexLock lock(client_counters_mutex_);
  // Totals are summed from the channel map only. A frame with a client name is in both maps and
  // would be counted twice, and one without a name is missing from this map.
  drain(client_counters_, /*take=*/true, &live, &counts.clients, nullptr,
        nullptr);
  return counts;
}

// Loads instead of exchanging and passes no `live` list, so nothing is zeroed or erased and the
// next cycle still finds these counts.
StatsCollector::IntervalCounts StatsCollector::peekCounts() {
  IntervalCounts counts;
  {
    MutexLock lock(channel_counters_mutex_);
    drain(channel_counters_, /*take=*/false, nullptr, &counts.channels,
          &counts.total_in, &counts.total_out);
  }
  MutexLock lock(client_counters_mutex_);
  drain(client_counters_, /*take=*/false, nullptr, &counts.clients, nullptr,
        nullptr);
  return counts;
}

void StatsCollector::collectOnce() {
  // One timestamp is used for the whole cycle, so its snapshot rows, latency rows and report can
  // be matched by time.
  const int64_t now = clock_();
  const std::vector<SessionSummary> sessions =
      session_manager_.snapshotSessions();
  std::vector<uint32_t> live;
  live.reserve(sessions.size());
  for (const SessionSummary& session : sessions) {
    live.push_back(session.session_id);
  }
  // takeCounts searches this list by bisection.
  std::sort(live.begin(), live.end());
  // The database rows and the report show these same counts; every count
  // lands in exactly one cycle.
  const IntervalCounts counts = takeCounts(live);
  // Taking the statistics resets them, so this map is the only source for the interval and is
  // shared by the rows and the report.
  const FlowControlStatsMap flow = session_manager_.takeFlowControlStats();
  queueSnapshots(sessions, counts, flow, now);
  queueLatency(now);
  if (config_.console_output) {
    for (const std::string& line :
         StatsReport::render(gatherReport(sessions, counts, &flow, now))) {
      Console::out(line);
    }
  }
  // Comes after both queueing calls, so that the rows of this cycle are enqueued before its end is
  // signalled.
  if (writer_ != nullptr) writer_->endCycle();
  // Counted last: a caller that sees the number grow knows that the cycle's rows and report are
  // done.
  cycles_.fetch_add(1);
}

void StatsCollector::queueLatency(int64_t now) {
  if (writer_ == nullptr) return;
  // Read before the lock: describeSessions takes the session locks.
  const std::vector<SessionDetail> sessions =
      session_manager_.describeSessions();
  std::vector<ChannelLatencyRow> rows;
  {
    MutexLock lock(latency_mutex_);
    // Built from scratch rather than updated in place, which is how vanished channels drop out
    // when it replaces last_totals_.
    std::map<ChannelKey, ChannelTotals> current;
    for (const SessionDetail& session : sessions) {
      for (const ChannelDetail& channel : session.channels) {
        const ChannelKey key(session.session_id, channel.channel_id);
        const ChannelTotals totals{channel.waits, channel.frames_dropped};
        // A channel new since the last cycle has everything in this one.
        const auto found = last_totals_.find(key);
        const ChannelTotals before =
            found != last_totals_.end() ? found->second : ChannelTotals();
        ChannelLatencyRow row;
        row.session_id = session.session_id;
        row.channel_id = channel.channel_id;
        row.snapshot_time = now;
        // Subtracting the smaller value keeps the unsigned result from wrapping: 12 drops now and
        // 9 before give 3, while 2 now and 9 before give 0.
        row.frames_dropped =
            totals.dropped - std::min(totals.dropped, before.dropped);
        row.max_backlog = maxBacklog(channel);
        PathWaits interval;
        for (size_t i = 0; i < interval.size(); ++i) {
          interval[i] = totals.waits[i].since(before.waits[i]);
        }
        fillWaits(interval, &row);
        rows.push_back(std::move(row));
        // Stores the running totals, not the interval's share, because the next cycle subtracts
        // from them again.
        current.emplace(key, totals);
      }
    }
    // Channels that have gone are forgotten.
    last_totals_ = std::move(current);
  }
  // Rows are queued after the lock is released, so the writer's own locking is not nested inside
  // latency_mutex_.
  for (ChannelLatencyRow& row : rows) writer_->enqueue(std::move(row));
}

void StatsCollector::queueSnapshots(const std::vector<SessionSummary>& sessions,
                                    const IntervalCounts& counts,
                                    const FlowControlStatsMap& flow,
                                    int64_t now) {
  if (writer_ == nullptr) return;
  // Because the totals repeat in each session's row, they must not be added up across rows of one
  // time: with 3 sessions and 100 frames in, the sum would read 300.
  for (const SessionSummary& session : sessions) {
    // Every session row carries the server-wide totals, and the pauses its
    // publishers were advised in this interval.
    writer_->enqueue(SessionSnapshotRow{
        session.session_id, now, session.client_count, session.channel_count,
        counts.total_in, counts.total_out,
        pauseStatsJson(flow, session.session_id)});
    for (const ChannelSummary& channel : session.channels) {
      // Rows follow the session snapshot, so an idle channel still gets a row with zero counts. A
      // counted channel that is no longer in the snapshot gets none, though its frames remain in
      // the totals.
      const auto it = counts.channels.find(
          ChannelKey(session.session_id, channel.channel_id));
      const Counts taken = it != counts.channels.end() ? it->second : Counts();
      writer_->enqueue(
          ChannelSnapshotRow{session.session_id, channel.channel_id, now,
                             channel.publisher_count, channel.subscriber_count,
                             channel.queue_size, taken.first, taken.second});
    }
  }
}

ReportData StatsCollector::gatherReport(
    const std::vector<SessionSummary>& sessions, const IntervalCounts& counts,
    const FlowControlStatsMap* flow, int64_t now) {
  ReportData data;
  data.local_time = StatsReport::formatLocalTime(now);
  data.total_in = counts.total_in;
  data.total_out = counts.total_out;
  // The configured value is shown as it is, not raised to the one-second minimum that the task
  // uses.
  data.interval_seconds = config_.stats_interval_seconds;
  for (const SessionSummary& summary : sessions) {
    ReportSession session;
    session.session_id = summary.session_id;
    session.client_count = summary.client_count;
    session.channel_count = summary.channel_count;
    // Clients are listed now, after the session snapshot was made, so the list may differ from
    // client_count when someone joins or leaves in between.
    for (const ClientSummary& listed :
         session_manager_.listSessionClients(summary.session_id)) {
      ReportClient client;
      client.client_name = listed.client_name;
      client.channels = StatsReport::channelsOf(listed);
      for (ReportChannel& channel : client.channels) {
        const auto it = counts.clients.find(ClientKey(
            summary.session_id, listed.client_name, channel.channel_id));
        if (it == counts.clients.end()) continue;
        std::tie(channel.messages_in, channel.messages_out) = it->second;
      }
      // Without a map the current statistics are looked up. A cycle must pass its map, because it
      // has already taken them from the session manager and a lookup would miss that interval.
      if (flow == nullptr) {
        client.flow_control = session_manager_.findFlowControlStats(
            summary.session_id, listed.client_name);
      } else {
        const auto found =
            flow->find(std::make_pair(summary.session_id, listed.client_name));
        if (found != flow->end()) client.flow_control = found->second;
      }
      session.clients.push_back(std::move(client));
    }
    data.sessions.push_back(std::move(session));
  }
  return data;
}

void StatsCollector::printReport() {
  const std::vector<SessionSummary> sessions =
      session_manager_.snapshotSessions();
  // Safe to repeat between cycles without changing their numbers: peekCounts leaves the counters
  // alone, and the null flow argument selects a lookup instead of a take.
  for (const std::string& line : StatsReport::render(
           gatherReport(sessions, peekCounts(), nullptr, clock_()))) {
    Console::out(line);
  }
}

}  // namespace kavo
