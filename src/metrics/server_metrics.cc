#include "metrics/server_metrics.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "common/clock.h"
#include "metrics/process_stats.h"
#include "metrics/prometheus_writer.h"

namespace kavo {
namespace {

using nlohmann::json;

uint64_t load(const std::atomic<uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

void writeGauges(PrometheusWriter& out,
                 const std::vector<SessionDetail>& sessions) {
  uint64_t clients = 0;
  uint64_t channels = 0;
  for (const SessionDetail& session : sessions) {
    clients += session.clients.size();
    channels += session.channels.size();
  }
  out.family("kavo_sessions", "gauge", "Live sessions.");
  out.sample("kavo_sessions", {}, uint64_t{sessions.size()});
  out.family("kavo_clients", "gauge", "Clients of the live sessions.");
  out.sample("kavo_clients", {}, clients);
  out.family("kavo_channels", "gauge", "Channels of the live sessions.");
  out.sample("kavo_channels", {}, channels);
}

void writeTraffic(PrometheusWriter& out, const TrafficCounters& traffic) {
  out.family("kavo_frames_published_total", "counter",
             "Frames queued since the server started.");
  out.sample("kavo_frames_published_total", {}, load(traffic.frames_published));
  out.family("kavo_frames_delivered_total", "counter",
             "Frames handed to subscribers since the server started.");
  out.sample("kavo_frames_delivered_total", {}, load(traffic.frames_delivered));
  out.family("kavo_flow_control_pauses_total", "counter",
             "Publishes answered with advice to pause.");
  out.sample("kavo_flow_control_pauses_total", {},
             load(traffic.pauses_advised));
}

// One family over every channel of the live sessions.
template <typename Value>
void writeChannelFamily(PrometheusWriter& out,
                        const std::vector<SessionDetail>& sessions,
                        const std::string& name, const std::string& type,
                        const std::string& help, Value value) {
  out.family(name, type, help);
  for (const SessionDetail& session : sessions) {
    for (const ChannelDetail& channel : session.channels) {
      out.sample(name,
                 {{"session", std::to_string(session.session_id)},
                  {"channel", std::to_string(channel.channel_id)}},
                 uint64_t{value(channel)});
    }
  }
}

void writeChannels(PrometheusWriter& out,
                   const std::vector<SessionDetail>& sessions) {
  writeChannelFamily(out, sessions, "kavo_channel_queue_frames", "gauge",
                     "Frames queued in a channel.",
                     [](const ChannelDetail& c) { return c.queue_size; });
  writeChannelFamily(out, sessions, "kavo_channel_frames_published_total",
                     "counter", "Frames queued in a channel.",
                     [](const ChannelDetail& c) { return c.frames_published; });
  writeChannelFamily(out, sessions, "kavo_channel_frames_delivered_total",
                     "counter", "Frames a channel handed to subscribers.",
                     [](const ChannelDetail& c) { return c.frames_delivered; });
  writeChannelFamily(out, sessions, "kavo_channel_frames_dropped_total",
                     "counter", "Frames a full channel dropped to make room.",
                     [](const ChannelDetail& c) { return c.frames_dropped; });
  out.family("kavo_subscriber_backlog_frames", "gauge",
             "Queued frames a subscriber has not taken yet.");
  for (const SessionDetail& session : sessions) {
    for (const ChannelDetail& channel : session.channels) {
      for (const SubscriberBacklog& subscriber : channel.subscribers) {
        out.sample("kavo_subscriber_backlog_frames",
                   {{"session", std::to_string(session.session_id)},
                    {"channel", std::to_string(channel.channel_id)},
                    {"client", subscriber.client_name}},
                   subscriber.backlog);
      }
    }
  }
}

void writeProcess(PrometheusWriter& out) {
  const ProcessStats stats = ProcessStats::read();
  out.family("kavo_process_cpu_seconds_total", "counter",
             "User and system CPU time of the server process.");
  out.sample("kavo_process_cpu_seconds_total", {}, stats.cpu_seconds);
  out.family("kavo_process_resident_memory_bytes", "gauge",
             "Resident memory of the server process.");
  out.sample("kavo_process_resident_memory_bytes", {},
             stats.resident_memory_bytes);
  out.family("kavo_process_virtual_memory_bytes", "gauge",
             "Virtual memory of the server process.");
  out.sample("kavo_process_virtual_memory_bytes", {},
             stats.virtual_memory_bytes);
}

json channelJson(const ChannelDetail& channel, std::vector<double> rates) {
  json subscribers = json::array();
  for (const SubscriberBacklog& subscriber : channel.subscribers) {
    subscribers.push_back({{"client_name", subscriber.client_name},
                           {"backlog", subscriber.backlog}});
  }
  return {{"channel_id", channel.channel_id},
          {"queue_size", channel.queue_size},
          {"frames_published", channel.frames_published},
          {"frames_delivered", channel.frames_delivered},
          {"frames_dropped", channel.frames_dropped},
          {"publishers", channel.publishers},
          {"subscribers", subscribers},
          {"rates", rates}};
}

}  // namespace

ServerMetrics::ServerMetrics(const SessionManager& sessions,
                             const TrafficCounters& traffic,
                             const CallMetrics& calls)
    : sessions_(sessions), traffic_(traffic), calls_(calls) {}

std::string ServerMetrics::prometheusText() const {
  const std::vector<SessionDetail> sessions = sessions_.describeSessions();
  PrometheusWriter out;
  writeGauges(out, sessions);
  writeTraffic(out, traffic_);
  writeChannels(out, sessions);
  calls_.write(out);
  writeProcess(out);
  return out.text();
}

std::string ServerMetrics::statusJson() const {
  json sessions = json::array();
  for (const SessionDetail& session : sessions_.describeSessions()) {
    json clients = json::array();
    for (const ClientSummary& client : session.clients) {
      clients.push_back({{"client_name", client.client_name},
                         {"publish_channels", client.publish_channels},
                         {"subscribe_channels", client.subscribe_channels}});
    }
    json channels = json::array();
    for (const ChannelDetail& channel : session.channels) {
      channels.push_back(channelJson(
          channel, history_.rates(session.session_id, channel.channel_id)));
    }
    sessions.push_back({{"session_id", session.session_id},
                        {"created_at_us", session.created_at},
                        {"last_activity_us", session.last_activity},
                        {"session_ready", session.session_ready},
                        {"clients", clients},
                        {"channels", channels}});
  }
  const json status = {{"now_us", wallClockMicros()},
                       {"frames_published", load(traffic_.frames_published)},
                       {"frames_delivered", load(traffic_.frames_delivered)},
                       {"sessions", sessions}};
  // Client names are bytes: replace what is not UTF-8 instead of throwing.
  return status.dump(-1, ' ', false, json::error_handler_t::replace);
}

void ServerMetrics::sampleRates(double now_seconds) {
  history_.sample(now_seconds, sessions_.describeSessions());
}

}  // namespace kavo
