/*
 * Turns a ReportData into the lines of a boxed text report. StatsReport::render writes the header,
 * then hands each session to renderSession, which hands each client to renderClient, and all of
 * them append to one vector so that line order follows call order. Lists are printed in the order
 * they arrive, so sorting is the caller's part; channelsOf supplies a client's channels already
 * sorted and merged. Without sessions the box closes right after an idle line.
 */
#include "stats/stats_report.h"

#include <cstdio>
#include <map>

#include "common/text_escape.h"
#include "common/text_format.h"

namespace kavo {
namespace {

// A box line: `left`, 59 "═" and `right` (61 columns).
std::string border(const char* left, const char* right) {
  std::string line = left;
  // "═" takes several bytes in UTF-8, so it is appended as a string; the std::string fill
  // constructor repeats a single char.
  for (int i = 0; i < 59; ++i) line += "═";
  return line + right;
}

// `value` in fixed notation with one digit after the point.
std::string oneDecimal(double value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.1f", value);
  return text;
}

const char* roleOf(const ReportChannel& channel) {
  // A channel with neither flag would be shown as SUB. Entries built by channelsOf have at least
  // one flag set.
  if (channel.publishes && channel.subscribes) return "PUB|SUB";
  return channel.publishes ? "PUB" : "SUB";
}

// Needs a trigger_count above zero, because it is the divisor; renderClient checks this first. For
// example, 10 pause cycles over 3 triggers print as avg=3.3.
std::string flowControlText(const FlowControlStats& flow) {
  // The average is taken in single precision, like the pause arithmetic.
  const float average = static_cast<float>(flow.total_pause_cycles) /
                        static_cast<float>(flow.trigger_count);
  return "⏸️  Flow Control: " + std::to_string(flow.trigger_count) +
         " triggers, max=" + std::to_string(flow.max_pause_cycles) +
         ", min=" + std::to_string(flow.min_pause_cycles) +
         ", avg=" + oneDecimal(average);
}

std::string cycleLine(const ReportData& data) {
  std::string line =
      "║ ⏱️  Cycle: " + std::to_string(data.interval_seconds) + "s";
  if (data.interval_seconds > 0) {
    // The double keeps the fraction that integer division would drop: 150 messages in 60 s give
    // 2.5 in/s, not 2. An interval of zero or less never gets here, and the line then shows the
    // cycle alone.
    const double seconds = data.interval_seconds;
    line += " | Throughput: " + oneDecimal(data.total_in / seconds) +
            " in/s, " + oneDecimal(data.total_out / seconds) + " out/s";
  }
  return line;
}

}  // namespace

std::vector<std::string> StatsReport::render(const ReportData& data) {
  std::vector<std::string> lines;
  lines.emplace_back();
  lines.push_back(border("╔", "╗"));
  // The 26 spaces are fixed; the right border does not line up with the box.
  lines.push_back("║ [KavoMesh Stats] " + data.local_time +
                  std::string(26, ' ') + "║");
  lines.push_back("║ Sessions: " + std::to_string(data.sessions.size()) +
                  " active | Total: " + std::to_string(data.total_in) +
                  " msg/in, " + std::to_string(data.total_out) + " msg/out");
  // An idle report ends here, so it has neither the middle borders nor the cycle line.
  if (data.sessions.empty()) {
    lines.push_back("║ (idle)");
    lines.push_back(border("╚", "╝"));
    return lines;
  }
  lines.push_back(border("╠", "╣"));
  for (const ReportSession& session : data.sessions) {
    renderSession(session, &lines);
  }
  lines.push_back(border("╠", "╣"));
  lines.push_back(cycleLine(data));
  lines.push_back(border("╚", "╝"));
  return lines;
}

void StatsReport::renderSession(const ReportSession& session,
                                std::vector<std::string>* lines) {
  lines->push_back("║ 📌 Session " + std::to_string(session.session_id) + " (" +
                   std::to_string(session.client_count) + " clients, " +
                   std::to_string(session.channel_count) + " channels)");
  for (size_t i = 0; i < session.clients.size(); ++i) {
    // The last client gets the closing branch "└─", the earlier ones "├─".
    renderClient(session.clients[i], i + 1 == session.clients.size(), lines);
  }
  lines->push_back("║");
}

void StatsReport::renderClient(const ReportClient& client, bool last,
                               std::vector<std::string>* lines) {
  // The name is the client's own text: escaped so that it stays one line.
  lines->push_back(std::string(last ? "║   └─ " : "║   ├─ ") + "📱 " +
                   escapeControl(client.client_name));
  // Flow-control figures belong to the client; they repeat under each channel.
  std::string flow_text;
  // Both a missing flow record and one without triggers leave flow_text empty, which suppresses
  // the flow line and keeps a zero divisor out of flowControlText.
  if (client.flow_control && client.flow_control->trigger_count != 0) {
    flow_text = flowControlText(*client.flow_control);
  }
  for (size_t j = 0; j < client.channels.size(); ++j) {
    const ReportChannel& channel = client.channels[j];
    const bool last_channel = j + 1 == client.channels.size();
    lines->push_back(std::string("║      ") + (last_channel ? "└─ " : "├─ ") +
                     "Channel " + std::to_string(channel.channel_id) + " (" +
                     roleOf(channel) +
                     "): " + std::to_string(channel.messages_in) + " in → " +
                     std::to_string(channel.messages_out) + " out");
    if (!flow_text.empty()) {
      // Under a channel that is not the last, the "│" carries the tree's branch down to the next
      // one.
      lines->push_back((last_channel ? "║         " : "║      │  ") +
                       flow_text);
    }
  }
}

std::vector<ReportChannel> StatsReport::channelsOf(
    const ClientSummary& client) {
  // The map merges both lists by id and sorts them. Publishing {3, 1} and subscribing to {3} gives
  // channel 1 as PUB and channel 3 as PUB|SUB; an id repeated within a list sets the same flag
  // again.
  std::map<uint32_t, ReportChannel> by_id;
  for (uint32_t id : client.publish_channels) {
    by_id[id].publishes = true;
  }
  for (uint32_t id : client.subscribe_channels) {
    by_id[id].subscribes = true;
  }
  std::vector<ReportChannel> channels;
  channels.reserve(by_id.size());
  for (auto& [id, channel] : by_id) {
    // operator[] created the entry with channel_id 0, so the id is filled in from the key here.
    channel.channel_id = id;
    channels.push_back(channel);
  }
  return channels;
}

std::string StatsReport::formatLocalTime(std::time_t when) {
  return localTimeText(when, "%Y-%m-%d %H:%M:%S");
}

}  // namespace kavo
