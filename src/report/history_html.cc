#include "report/history_html.h"

#include "report/svg_chart.h"
#include "report/utc_time.h"

namespace kavo {
namespace {

using std::to_string;

constexpr char kStyle[] =
    "body{font-family:sans-serif;margin:2em;color:#222}"
    "h1{font-size:1.5em}h2{font-size:1.2em;margin-top:2em}"
    "figure{margin:1em 0}figcaption{font-weight:bold;margin-bottom:.3em}"
    "table{border-collapse:collapse}td,th{padding:.2em .8em;"
    "border-bottom:1px solid #ddd;text-align:right}"
    ".empty{color:#888}";

// One series per channel of `session_id`, with the value `pick` takes.
template <typename Pick>
ChartSeries channelSeries(const StatsHistory& history, uint32_t session_id,
                          uint32_t channel_id, std::string name, Pick pick) {
  ChartSeries series{std::move(name), {}};
  for (const ChannelSample& c : history.channels) {
    if (c.session_id == session_id && c.channel_id == channel_id) {
      series.points.emplace_back(c.time, static_cast<double>(pick(c)));
    }
  }
  return series;
}

template <typename Pick>
ChartSeries sessionSeries(const StatsHistory& history, uint32_t session_id,
                          std::string name, Pick pick) {
  ChartSeries series{std::move(name), {}};
  for (const SessionSample& s : history.sessions) {
    if (s.session_id == session_id) {
      series.points.emplace_back(s.time, static_cast<double>(pick(s)));
    }
  }
  return series;
}

std::string sessionSection(const StatsHistory& history, uint32_t id) {
  SvgChart frames("Frames in and out per interval", "frames");
  SvgChart queues("Queue sizes", "frames");
  for (uint32_t channel : history.channelIds(id)) {
    const std::string name = "channel " + to_string(channel);
    frames.addSeries(
        channelSeries(history, id, channel, name + " in",
                      [](const ChannelSample& c) { return c.frames_in; }));
    frames.addSeries(
        channelSeries(history, id, channel, name + " out",
                      [](const ChannelSample& c) { return c.frames_out; }));
    queues.addSeries(
        channelSeries(history, id, channel, name,
                      [](const ChannelSample& c) { return c.queue_size; }));
  }
  SvgChart clients("Clients", "clients");
  clients.addSeries(
      sessionSeries(history, id, "clients",
                    [](const SessionSample& s) { return s.client_count; }));
  SvgChart pauses("Pauses advised per interval", "pauses");
  pauses.addSeries(
      sessionSeries(history, id, "pauses",
                    [](const SessionSample& s) { return s.pause_triggers; }));
  pauses.addSeries(
      sessionSeries(history, id, "pause cycles",
                    [](const SessionSample& s) { return s.pause_cycles; }));
  return "<section class=\"session\" id=\"session-" + to_string(id) +
         "\"><h2>Session " + to_string(id) + "</h2>" + frames.render() +
         queues.render() + clients.render() + pauses.render() + "</section>";
}

std::string cleanupSection(const StatsHistory& history) {
  SvgChart chart("Cleaned sessions", "sessions");
  ChartSeries cleaned{"sessions cleaned", {}};
  std::string rows;
  for (const SessionLifecycleStats& c : history.cleanups) {
    cleaned.points.emplace_back(c.cleaned_at / 1000000,
                                static_cast<double>(cleaned.points.size() + 1));
    rows += "<tr><td>" + to_string(c.session_id) + "</td><td>" +
            utcTimeText(c.cleaned_at / 1000000) + "</td><td>" +
            to_string((c.cleaned_at - c.last_activity) / 1000000) +
            "</td><td>" + to_string(c.client_count) + "</td><td>" +
            to_string(c.channel_count) + "</td><td>" + htmlEscape(c.reason) +
            "</td></tr>";
  }
  chart.addSeries(std::move(cleaned));
  std::string html =
      "<section id=\"cleanups\"><h2>Cleanups</h2>" + chart.render();
  if (!rows.empty()) {
    html +=
        "<table><tr><th>session</th><th>cleaned (UTC)</th><th>idle (s)"
        "</th><th>clients</th><th>channels</th><th>reason</th></tr>" +
        rows + "</table>";
  }
  return html + "</section>";
}

}  // namespace

std::string HistoryHtml::render(const StatsHistory& history,
                                const std::string& source) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<title>KavoMesh statistics</title><style>";
  html += kStyle;
  html += "</style></head><body><h1>KavoMesh statistics</h1><p>From " +
          htmlEscape(source) + "; times in UTC.</p>";
  const std::vector<uint32_t> sessions = history.sessionIds();
  if (sessions.empty()) html += "<p class=\"empty\">No sessions recorded.</p>";
  for (uint32_t id : sessions) html += sessionSection(history, id);
  html += cleanupSection(history);
  return html + "</body></html>\n";
}

}  // namespace kavo
