/*
 * Builds the status JSON from the outside in: render walks the sessions, each session its clients
 * and channels, and each channel its subscribers and delivery paths. Plain counts are copied from
 * the snapshot, while the flags for paused, stalled and far behind are worked out here. One now_us
 * is handed down through every level, so all ages in a document are measured from the same
 * instant. Times are given in microseconds under keys ending in _us and in seconds under keys
 * ending in _seconds.
 */
#include "metrics/status_json.h"

#include <nlohmann/json.hpp>

#include "common/version.h"

namespace kavo {
namespace {

using nlohmann::json;

double seconds(double micros) { return micros / 1e6; }

json waitJson(const WaitSnapshot& waits) {
  return {{"frames", waits.count()},
          {"p50_seconds", seconds(waits.percentileMicros(0.5))},
          {"p99_seconds", seconds(waits.percentileMicros(0.99))}};
}

json subscriberJson(const SubscriberBacklog& subscriber,
                    const ChannelDetail& channel, int64_t now_us) {
  json out = {
      {"client_name", subscriber.client_name},
      {"backlog", subscriber.backlog},
      {"far_behind", StatusJson::farBehind(subscriber.backlog, channel)},
      {"stalled", StatusJson::stalled(subscriber, now_us)},
      {"path", subscriber.path ? deliveryPathName(*subscriber.path) : ""}};
  // Without a path the two timestamps are left out and "path" is an empty string, so a reader must
  // check for the keys before using them.
  if (subscriber.path) {
    out["receiving_since_us"] = subscriber.receiving_since_us;
    out["last_take_us"] = subscriber.last_take_us;
  }
  return out;
}

json channelJson(const ChannelDetail& channel, const ChannelTrend& trend,
                 int64_t now_us) {
  json subscribers = json::array();
  for (const SubscriberBacklog& subscriber : channel.subscribers) {
    subscribers.push_back(subscriberJson(subscriber, channel, now_us));
  }
  // Merges the histograms of the paths before asking for percentiles, because the percentiles of
  // separate paths cannot be combined into an overall one afterwards.
  WaitSnapshot all;
  json paths = json::array();
  for (int i = 0; i < kDeliveryPathCount; ++i) {
    all += channel.waits[i];
    json path = waitJson(channel.waits[i]);
    path["path"] = deliveryPathName(static_cast<DeliveryPath>(i));
    paths.push_back(path);
  }
  json recent = waitJson(trend.recent_waits);
  recent["seconds"] = trend.recent_seconds;
  return {{"channel_id", channel.channel_id},
          {"queue_size", channel.queue_size},
          {"capacity", channel.capacity},
          {"queue_full", channel.queueFull()},
          {"frames_published", channel.frames_published},
          {"frames_delivered", channel.frames_delivered},
          {"frames_dropped", channel.frames_dropped},
          {"publishers", channel.publishers},
          {"subscribers", subscribers},
          {"rates", trend.published_rates},
          {"delivered_rates", trend.delivered_rates},
          {"dropped_rates", trend.dropped_rates},
          {"wait", waitJson(all)},
          {"recent_wait", recent},
          {"waits", paths}};
}

// How the client receives on each channel it subscribes to.
json receivingJson(const SessionDetail& session, const std::string& name) {
  json receiving = json::array();
  for (const ChannelDetail& channel : session.channels) {
    for (const SubscriberBacklog& subscriber : channel.subscribers) {
      // A subscription with no delivery path yet is skipped, so this list can be shorter than the
      // client's subscribe_channels.
      if (subscriber.client_name != name || !subscriber.path) continue;
      receiving.push_back({{"channel_id", channel.channel_id},
                           {"path", deliveryPathName(*subscriber.path)},
                           {"since_us", subscriber.receiving_since_us},
                           {"last_take_us", subscriber.last_take_us}});
    }
  }
  return receiving;
}

json clientJson(const SessionDetail& session, const ClientSummary& client,
                int64_t now_us) {
  // The pause fields start at the values for a client with no pause record. last_pause_at_us and
  // last_pause_cycles appear only when there is one.
  json out = {{"client_name", client.client_name},
              {"publish_channels", client.publish_channels},
              {"subscribe_channels", client.subscribe_channels},
              {"receiving", receivingJson(session, client.client_name)},
              {"pauses_advised", 0},
              {"paused", false}};
  const auto pauses = session.pauses.find(client.client_name);
  if (pauses != session.pauses.end()) {
    const PauseRecord& record = pauses->second;
    out["pauses_advised"] = record.pauses_advised;
    out["last_pause_at_us"] = record.last_pause_at;
    out["last_pause_cycles"] = record.last_pause_cycles;
    // Derived from the age of the last advice, not from a stored state: the flag clears by itself
    // once the advice is older than kRecentPauseMicros. An age of exactly that length still
    // counts.
    out["paused"] =
        now_us - record.last_pause_at <= StatusJson::kRecentPauseMicros;
  }
  return out;
}

json sessionJson(const SessionDetail& session,
                 const ChannelRateHistory& history, int64_t now_us) {
  json clients = json::array();
  for (const ClientSummary& client : session.clients) {
    clients.push_back(clientJson(session, client, now_us));
  }
  json channels = json::array();
  uint64_t dropped = 0;
  for (const ChannelDetail& channel : session.channels) {
    dropped += channel.frames_dropped;
    // The trend is looked up by session and channel id together, so equal channel ids in two
    // sessions stay apart.
    channels.push_back(channelJson(
        channel, history.trend(session.session_id, channel.channel_id),
        now_us));
  }
  return {{"session_id", session.session_id},
          {"created_at_us", session.created_at},
          {"last_activity_us", session.last_activity},
          {"session_ready", session.session_ready},
          {"frames_dropped", dropped},
          {"clients", clients},
          {"channels", channels}};
}

}  // namespace

// Compares the backlog with the capacity or, when the queue is full, with the frames it holds.
// With a share of 0.5 and a capacity of 100, a backlog of 50 is enough; if queueFull() holds at
// only 10 frames, 5 is. The check for a backlog above zero comes first because 0 would otherwise
// reach the share of an empty queue or a zero capacity.
bool StatusJson::farBehind(uint64_t backlog, const ChannelDetail& channel) {
  const auto share = [backlog](uint64_t of) {
    return static_cast<double>(backlog) >=
           kFarBehindShare * static_cast<double>(of);
  };
  return backlog > 0 && (share(channel.capacity) ||
                         (channel.queueFull() && share(channel.queue_size)));
}

// Needs frames waiting, so an idle subscriber that has taken everything is not stalled however
// long ago its last take was. One without a path has no take to measure from and is not stalled
// either.
bool StatusJson::stalled(const SubscriberBacklog& subscriber, int64_t now_us) {
  return subscriber.backlog > 0 && subscriber.path &&
         now_us - subscriber.last_take_us >= kStalledMicros;
}

std::string StatusJson::render(const std::vector<SessionDetail>& sessions,
                               const ChannelRateHistory& history,
                               const StatusTotals& totals) {
  json list = json::array();
  // Adds live drops to the retired ones: 40 retired and live channels with 3 and 5 give 48. The
  // per-session figure covers only that session's live channels, so the sessions need not add up
  // to this total.
  uint64_t dropped = totals.retired_frames_dropped;
  for (const SessionDetail& session : sessions) {
    for (const ChannelDetail& channel : session.channels) {
      dropped += channel.frames_dropped;
    }
    list.push_back(sessionJson(session, history, totals.now_us));
  }
  // A start time of 0 means it could not be read. The uptime is then reported as 0 instead of the
  // whole time since the epoch.
  const double now_seconds = static_cast<double>(totals.now_us) / 1e6;
  const json status = {
      {"now_us", totals.now_us},
      {"version", kKavoMeshVersion},
      {"started_at_us", static_cast<int64_t>(totals.started_at_seconds * 1e6)},
      {"uptime_seconds", totals.started_at_seconds > 0
                             ? now_seconds - totals.started_at_seconds
                             : 0.0},
      {"frames_published", totals.frames_published},
      {"frames_delivered", totals.frames_delivered},
      {"frames_dropped", dropped},
      {"sessions", list}};
  // Client names are bytes: replace what is not UTF-8 instead of throwing.
  return status.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kavo
