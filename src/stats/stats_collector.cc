#include "stats/stats_collector.h"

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

StatsCollector::StatsCollector(SessionManager& session_manager,
                               StatsStorage* storage,
                               const StatsSettings& config)
    : StatsCollector(session_manager, storage, config, wallClockSeconds) {}

StatsCollector::StatsCollector(SessionManager& session_manager,
                               StatsStorage* storage,
                               const StatsSettings& config, SecondsClock clock)
    : session_manager_(session_manager),
      storage_(storage),
      config_(config),
      clock_(std::move(clock)) {}

StatsCollector::~StatsCollector() { stop(); }

void StatsCollector::start() {
  constexpr int64_t kMicrosPerSecond = 1000000;
  const int64_t interval_us =
      int64_t{config_.stats_interval_seconds} * kMicrosPerSecond;
  if (!cycle_task_.start(
          interval_us, [this] { collectOnce(); },
          PeriodicTask::FirstRun::kAtOnce)) {
    return;
  }
  Console::out("📊 Stats collector started (interval: " +
               std::to_string(config_.stats_interval_seconds) + "s)");
}

void StatsCollector::stop() {
  cycle_task_.stop();
  Console::out("📊 Stats collector stopped");
}

std::shared_ptr<MessageCounters> StatsCollector::channelCounters(
    uint32_t session_id, uint32_t channel_id) {
  MutexLock lock(channel_counters_mutex_);
  auto& slot = channel_counters_[ChannelKey(session_id, channel_id)];
  if (!slot) slot = std::make_shared<MessageCounters>();
  return slot;
}

std::shared_ptr<MessageCounters> StatsCollector::clientCounters(
    uint32_t session_id, const std::string& client_name, uint32_t channel_id) {
  MutexLock lock(client_counters_mutex_);
  auto it = client_counters_.find(
      std::make_tuple(session_id, std::string_view(client_name), channel_id));
  if (it == client_counters_.end()) {
    it = client_counters_
             .emplace(ClientKey(session_id, client_name, channel_id),
                      std::make_shared<MessageCounters>())
             .first;
  }
  return it->second;
}

void StatsCollector::recordPublish(uint32_t session_id, uint32_t channel_id,
                                   const std::string& client_name) {
  channelCounters(session_id, channel_id)->messages_in.fetch_add(1);
  if (client_name.empty()) return;
  clientCounters(session_id, client_name, channel_id)->messages_in.fetch_add(1);
}

void StatsCollector::recordDelivery(uint32_t session_id, uint32_t channel_id,
                                    const std::string& client_name) {
  channelCounters(session_id, channel_id)->messages_out.fetch_add(1);
  if (client_name.empty()) return;
  clientCounters(session_id, client_name, channel_id)
      ->messages_out.fetch_add(1);
}

std::string StatsCollector::formatJoinChannels(
    const std::vector<uint32_t>& publish_ids,
    const std::vector<uint32_t>& subscribe_ids) {
  return idList(publish_ids) + "," + idList(subscribe_ids);
}

void StatsCollector::recordClientJoin(
    uint32_t session_id, const std::string& client_name,
    const std::vector<uint32_t>& publish_ids,
    const std::vector<uint32_t>& subscribe_ids) {
  if (storage_ == nullptr) return;
  // A failed insert only costs the row.
  storage_->insertSessionEvent("join", session_id, client_name,
                               formatJoinChannels(publish_ids, subscribe_ids),
                               clock_());
}

std::pair<uint64_t, uint64_t> StatsCollector::readClientCounters(
    uint32_t session_id, const std::string& client_name,
    uint32_t channel_id) const {
  MutexLock lock(client_counters_mutex_);
  auto it = client_counters_.find(
      std::make_tuple(session_id, std::string_view(client_name), channel_id));
  if (it == client_counters_.end()) return {0, 0};
  return {it->second->messages_in.load(), it->second->messages_out.load()};
}

std::pair<uint64_t, uint64_t> StatsCollector::readChannelCounters(
    uint32_t session_id, uint32_t channel_id) const {
  MutexLock lock(channel_counters_mutex_);
  auto it = channel_counters_.find(ChannelKey(session_id, channel_id));
  if (it == channel_counters_.end()) return {0, 0};
  return {it->second->messages_in.load(), it->second->messages_out.load()};
}

std::pair<uint64_t, uint64_t> StatsCollector::channelTotals() const {
  MutexLock lock(channel_counters_mutex_);
  uint64_t total_in = 0;
  uint64_t total_out = 0;
  for (const auto& [key, counters] : channel_counters_) {
    total_in += counters->messages_in.load();
    total_out += counters->messages_out.load();
  }
  return {total_in, total_out};
}

void StatsCollector::resetCounters() {
  {
    MutexLock lock(channel_counters_mutex_);
    for (auto& [key, counters] : channel_counters_) {
      counters->messages_in.store(0);
      counters->messages_out.store(0);
    }
  }
  MutexLock lock(client_counters_mutex_);
  for (auto& [key, counters] : client_counters_) {
    counters->messages_in.store(0);
    counters->messages_out.store(0);
  }
}

void StatsCollector::collectOnce() {
  const int64_t now = clock_();
  const std::vector<SessionSummary> sessions =
      session_manager_.snapshotSessions();
  const auto [total_in, total_out] = channelTotals();
  if (storage_ != nullptr) {
    // Failed inserts are ignored: they only cost rows.
    for (const SessionSummary& session : sessions) {
      // Every session row carries the server-wide totals.
      storage_->insertSessionSnapshot(
          session.session_id, now, session.client_count, session.channel_count,
          total_in, total_out);
      for (const ChannelSummary& channel : session.channels) {
        const auto [in, out] =
            readChannelCounters(session.session_id, channel.channel_id);
        storage_->insertChannelSnapshot(session.session_id, channel.channel_id,
                                        now, channel.publisher_count,
                                        channel.subscriber_count,
                                        channel.queue_size, in, out);
      }
    }
  }
  if (config_.console_output) printReport();
  resetCounters();
  session_manager_.resetFlowControlStats();
  cycles_.fetch_add(1);
}

ReportData StatsCollector::gatherReport() {
  ReportData data;
  const std::vector<SessionSummary> sessions =
      session_manager_.snapshotSessions();
  data.local_time = StatsReport::formatLocalTime(clock_());
  std::tie(data.total_in, data.total_out) = channelTotals();
  data.interval_seconds = config_.stats_interval_seconds;
  for (const SessionSummary& summary : sessions) {
    ReportSession session;
    session.session_id = summary.session_id;
    session.client_count = summary.client_count;
    session.channel_count = summary.channel_count;
    for (const ClientSummary& listed :
         session_manager_.listSessionClients(summary.session_id)) {
      ReportClient client;
      client.client_name = listed.client_name;
      client.channels = StatsReport::channelsOf(listed);
      for (ReportChannel& channel : client.channels) {
        std::tie(channel.messages_in, channel.messages_out) =
            readClientCounters(summary.session_id, listed.client_name,
                               channel.channel_id);
      }
      client.flow_control = session_manager_.findFlowControlStats(
          summary.session_id, listed.client_name);
      session.clients.push_back(std::move(client));
    }
    data.sessions.push_back(std::move(session));
  }
  return data;
}

void StatsCollector::printReport() {
  for (const std::string& line : StatsReport::render(gatherReport())) {
    Console::out(line);
  }
}

}  // namespace kavo
