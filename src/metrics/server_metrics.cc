/*
 * Turns a snapshot of the live sessions and the server's running counters into either the
 * Prometheus page or the status JSON. For the page, a chain of write functions appends to one
 * PrometheusWriter, each finishing a family before it starts the next. The JSON is put together by
 * StatusJson from the same kind of snapshot plus the rate history. That history is filled by
 * separate sampling calls, so the trends in the JSON depend on someone making them regularly.
 */
#include "metrics/server_metrics.h"

#include <vector>

#include "common/clock.h"
#include "metrics/process_stats.h"
#include "metrics/prometheus_writer.h"
#include "metrics/status_json.h"

namespace kavo {
namespace {

// Relaxed order is enough for reading a lone total. Two totals loaded one after the other are not
// one consistent pair, because publishing may go on between the loads.
uint64_t load(const std::atomic<uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

void writeGauges(PrometheusWriter& out,
                 const std::vector<SessionDetail>& sessions) {
  // Sums over sessions, so a client name present in two sessions counts twice.
  uint64_t clients = 0;
  uint64_t channels = 0;
  for (const SessionDetail& session : sessions) {
    clients += session.clients.size();
    channels += session.channels.size();
  }
  out.family("kavo_sessions", "gauge", "Live sessions.");
  // The explicit uint64_t picks the integer overload of sample even where size_t is a different
  // type, which could otherwise make the call ambiguous.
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
  // Written once, ahead of both loops, because the format wants one HELP and TYPE pair per family
  // with all its samples together. That is why the channels are walked again for each family. With
  // no sessions the two header lines stand alone.
  out.family(name, type, help);
  for (const SessionDetail& session : sessions) {
    for (const ChannelDetail& channel : session.channels) {
      // The braces make the compiler reject a value function whose result would be narrowed, such
      // as a signed or floating one, and settle which sample overload is called.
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
                     "Frames a channel's queue holds now.",
                     [](const ChannelDetail& c) { return c.queue_size; });
  writeChannelFamily(out, sessions, "kavo_channel_queue_capacity_frames",
                     "gauge",
                     "Frames a channel's queue holds before it drops its "
                     "oldest.",
                     [](const ChannelDetail& c) { return c.capacity; });
  // Summed over its channels, this family covers live sessions only, so it can be lower than
  // kavo_frames_published_total, which counts since the server started.
  writeChannelFamily(out, sessions, "kavo_channel_frames_published_total",
                     "counter",
                     "Frames published to a channel since it was created.",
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
      // A channel without subscribers adds no series here. The client label is the one value on
      // the page's session families that is free text, and the writer escapes it.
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

// One histogram series per channel and delivery path; the buckets are
// cumulative as the format wants them.
void writeWaitSeries(PrometheusWriter& out, const MetricLabels& labels,
                     const WaitSnapshot& waits) {
  const std::string name = "kavo_frame_wait_seconds";
  const auto& bounds = WaitSnapshot::boundsMicros();
  // Running sum over the buckets: counts of 2, 3 and 0 are written as 2, 5 and 5, since each
  // bucket includes every shorter wait.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bounds.size(); ++i) {
    cumulative += waits.counts[i];
    // A fresh copy for each bucket, so that one "le" label does not pile up on the next and the
    // plain labels remain for _sum and _count.
    MetricLabels with_le = labels;
    // Bounds are kept in microseconds but the family is in seconds: a bound of 250000 becomes
    // le="0.25".
    with_le.emplace_back(
        "le", formatSampleValue(static_cast<double>(bounds[i]) / 1e6));
    out.sample(name + "_bucket", with_le, cumulative);
  }
  // counts has one slot more than bounds, for waits beyond the last bound. Adding it gives the
  // number of all waits, which serves both the +Inf bucket and _count, because the format requires
  // those two to be equal.
  const uint64_t count = cumulative + waits.counts[bounds.size()];
  MetricLabels with_le = labels;
  with_le.emplace_back("le", "+Inf");
  out.sample(name + "_bucket", with_le, count);
  out.sample(name + "_sum", labels,
             static_cast<double>(waits.sum_micros) / 1e6);
  out.sample(name + "_count", labels, count);
}

void writeWaits(PrometheusWriter& out,
                const std::vector<SessionDetail>& sessions) {
  out.family("kavo_frame_wait_seconds", "histogram",
             "Time a delivered frame waited in the relay, from its accepted "
             "publish to its hand-over to the subscriber's transport, by "
             "delivery path (stream or poll).");
  for (const SessionDetail& session : sessions) {
    for (const ChannelDetail& channel : session.channels) {
      // The index is both the DeliveryPath value and the position in waits, so the two must stay
      // in step. A path that delivered nothing is still written, with zeros.
      for (int i = 0; i < kDeliveryPathCount; ++i) {
        writeWaitSeries(
            out,
            {{"session", std::to_string(session.session_id)},
             {"channel", std::to_string(channel.channel_id)},
             {"path", deliveryPathName(static_cast<DeliveryPath>(i))}},
            channel.waits[i]);
      }
    }
  }
}

// The process families under the names Prometheus client libraries use.
void writeStandardProcess(PrometheusWriter& out, const ProcessStats& stats) {
  out.family("process_cpu_seconds_total", "counter",
             "Total user and system CPU time spent in seconds.");
  out.sample("process_cpu_seconds_total", {}, stats.cpu_seconds);
  out.family("process_resident_memory_bytes", "gauge",
             "Resident memory size in bytes.");
  out.sample("process_resident_memory_bytes", {}, stats.resident_memory_bytes);
  out.family("process_virtual_memory_bytes", "gauge",
             "Virtual memory size in bytes.");
  out.sample("process_virtual_memory_bytes", {}, stats.virtual_memory_bytes);
  out.family("process_open_fds", "gauge", "Number of open file descriptors.");
  out.sample("process_open_fds", {}, stats.open_fds);
  // max_fds stays 0 when the limit is unlimited or cannot be read. The family is then left out,
  // since a 0 would read as a limit of no descriptors at all.
  if (stats.max_fds > 0) {
    out.family("process_max_fds", "gauge",
               "Maximum number of open file descriptors.");
    out.sample("process_max_fds", {}, stats.max_fds);
  }
  out.family("process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.");
  out.sample("process_start_time_seconds", {}, stats.start_time_seconds);
}

void writeProcess(PrometheusWriter& out) {
  // One reading feeds both sets of names, so process_cpu_seconds_total and
  // kavo_process_cpu_seconds_total agree within a page.
  const ProcessStats stats = ProcessStats::read();
  writeStandardProcess(out, stats);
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

}  // namespace

ServerMetrics::ServerMetrics(const SessionManager& sessions,
                             const TrafficCounters& traffic,
                             const CallMetrics& calls)
    : sessions_(sessions), traffic_(traffic), calls_(calls) {}

std::string ServerMetrics::prometheusText() const {
  // Taken once and passed to each session writer, so the gauges, queues and waits of a page
  // describe the same sessions. The traffic counters, call metrics and process figures are read
  // later, while the page is being built, and may already include newer activity.
  const std::vector<SessionDetail> sessions = sessions_.describeSessions();
  PrometheusWriter out;
  writeGauges(out, sessions);
  writeTraffic(out, traffic_);
  writeChannels(out, sessions);
  writeWaits(out, sessions);
  calls_.write(out);
  writeProcess(out);
  return out.text();
}

std::string ServerMetrics::statusJson() const {
  StatusTotals totals;
  totals.now_us = wallClockMicros();
  totals.started_at_seconds = ProcessStats::startTimeSeconds();
  totals.frames_published = load(traffic_.frames_published);
  totals.frames_delivered = load(traffic_.frames_delivered);
  // Only a starting figure: render adds the drops of the live channels from the snapshot to it.
  totals.retired_frames_dropped = history_.retiredDrops();
  return StatusJson::render(sessions_.describeSessions(), history_, totals);
}

void ServerMetrics::sampleRates(double now_seconds) {
  // The caller supplies the time, and should keep to one clock across calls, as the rates come
  // from comparing samples.
  history_.sample(now_seconds, sessions_.describeSessions());
}

}  // namespace kavo
