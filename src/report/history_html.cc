/*
 * Turns a recorded statistics history into one HTML page with its style and charts inline. render
 * computes the rates once and passes them to a section per session, which puts a table of channel
 * totals before six charts; a section on cleaned sessions closes the page. The helpers return
 * pieces of HTML that are joined in page order, and share no state but the history and rates they
 * read. Sample times are in seconds while cleanup times are in microseconds, so the latter are
 * divided by 1000000 before they meet on an axis.
 */
#include "report/history_html.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

#include "report/history_rates.h"
#include "report/svg_chart.h"
#include "report/utc_time.h"

namespace kavo {
namespace {

using std::to_string;
using Counts = SvgChart::Values;

// The selectors total, bad and empty must match the class names written by totalsRow, cell and
// render.
constexpr char kStyle[] =
    "body{font-family:sans-serif;margin:2em;color:#222}"
    "h1{font-size:1.5em}h2{font-size:1.2em;margin-top:2em}"
    "figure{margin:1em 0}figcaption{font-weight:bold;margin-bottom:.3em}"
    "table{border-collapse:collapse;margin:.5em 0}td,th{padding:.2em .8em;"
    "border-bottom:1px solid #ddd;text-align:right}"
    "th:first-child,td:first-child{text-align:left}"
    "tr.total td{font-weight:bold;border-top:2px solid #999}"
    "td.bad{background:#fdecea;color:#8c1d18;font-weight:bold}"
    ".empty{color:#888}";

// One series per channel of `session_id`, with the value `pick` takes from
// each sample that has one.
template <typename Sample, typename Pick>
ChartSeries seriesOf(const std::vector<Sample>& samples, uint32_t session_id,
                     uint32_t channel_id, std::string name, Pick pick) {
  ChartSeries series{std::move(name), {}};
  for (const Sample& sample : samples) {
    if (sample.session_id != session_id || sample.channel_id != channel_id) {
      continue;
    }
    // A sample for which `pick` returns nullopt adds no point, which keeps "not known" apart from
    // a real zero.
    if (const std::optional<double> value = pick(sample)) {
      series.points.emplace_back(sample.time, *value);
    }
  }
  return series;
}

// Like seriesOf, but for values of the session as a whole: `pick` returns a plain number, so each
// sample of the session gives a point.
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

// Joins, and leaves: a client count that fell, and the session's cleanup.
std::vector<ChartMarker> sessionMarkers(const StatsHistory& history,
                                        uint32_t session_id) {
  std::vector<ChartMarker> markers;
  for (const JoinRecord& join : history.joins) {
    if (join.session_id == session_id) {
      markers.push_back({join.time, "join", join.client_name + " joined"});
    }
  }
  // Leaves are inferred by comparing neighbouring samples, which relies on the history being in
  // time order. A fall from 5 clients to 3 gives "2 client(s) left"; a leave and a join between
  // two samples cancel out and give no leave marker.
  const SessionSample* previous = nullptr;
  for (const SessionSample& s : history.sessions) {
    if (s.session_id != session_id) continue;
    if (previous != nullptr && s.client_count < previous->client_count) {
      markers.push_back({s.time, "leave",
                         to_string(previous->client_count - s.client_count) +
                             " client(s) left"});
    }
    previous = &s;
  }
  for (const SessionLifecycleStats& c : history.cleanups) {
    if (c.session_id == session_id) {
      markers.push_back({c.cleaned_at / 1000000, "leave",
                         "session removed (" + c.reason + ")"});
    }
  }
  return markers;
}

// Fits a value that is present in each sample to the optional that seriesOf expects, so that a
// queue size of 0 is still drawn as a point.
std::optional<double> always(double value) { return value; }

// The charts of one session, each with its join and leave markers.
std::string sessionCharts(const StatsHistory& history,
                          const HistoryRates& rates, uint32_t id) {
  SvgChart frames("Frames per second in and out", "frames/s");
  SvgChart drops("Frames dropped per second (full queue)", "frames/s");
  SvgChart queues("Queue and largest subscriber backlog", "frames",
                  Counts::kCounts);
  SvgChart waits("Wait in the relay, p50 and p99 per interval", "ms");
  for (uint32_t channel : history.channelIds(id)) {
    const std::string name = "channel " + to_string(channel);
    // perSecond may have no rate for a sample's interval; the empty optional passes straight
    // through and that point is left out.
    frames.addSeries(seriesOf(history.channels, id, channel, name + " in",
                              [&](const ChannelSample& c) {
                                return rates.perSecond(c.time, c.frames_in);
                              }));
    frames.addSeries(seriesOf(history.channels, id, channel, name + " out",
                              [&](const ChannelSample& c) {
                                return rates.perSecond(c.time, c.frames_out);
                              }));
    drops.addSeries(seriesOf(history.latencies, id, channel, name,
                             [&](const LatencySample& l) {
                               return rates.perSecond(l.time, l.frames_dropped);
                             }));
    queues.addSeries(
        seriesOf(history.channels, id, channel, name + " queue",
                 [](const ChannelSample& c) { return always(c.queue_size); }));
    queues.addSeries(
        seriesOf(history.latencies, id, channel, name + " backlog",
                 [](const LatencySample& l) { return always(l.max_backlog); }));
    // With no frames in the interval there is no wait to report, and a 0 would look like a very
    // fast relay. Otherwise microseconds become milliseconds: 2500 gives 2.5.
    const auto wait = [](uint64_t micros, const LatencySample& l) {
      return l.frames > 0 ? std::optional<double>(micros / 1000.0)
                          : std::nullopt;
    };
    waits.addSeries(seriesOf(
        history.latencies, id, channel, name + " p50",
        [&](const LatencySample& l) { return wait(l.wait_p50_us, l); }));
    waits.addSeries(seriesOf(
        history.latencies, id, channel, name + " p99",
        [&](const LatencySample& l) { return wait(l.wait_p99_us, l); }));
  }
  SvgChart clients("Clients", "clients", Counts::kCounts);
  clients.addSeries(
      sessionSeries(history, id, "clients",
                    [](const SessionSample& s) { return s.client_count; }));
  SvgChart pauses("Pauses advised per statistics interval", "pauses",
                  Counts::kCounts);
  pauses.addSeries(
      sessionSeries(history, id, "pauses",
                    [](const SessionSample& s) { return s.pause_triggers; }));
  pauses.addSeries(
      sessionSeries(history, id, "pause cycles",
                    [](const SessionSample& s) { return s.pause_cycles; }));
  // Every chart of the session spans the same time.
  std::optional<std::pair<int64_t, int64_t>> span;
  const auto cover = [&span](int64_t t) {
    // The first time sets both ends and later ones widen them: 100, 160 and 40 give 100 to 100,
    // then 100 to 160, then 40 to 160.
    span = span ? std::make_pair(std::min(span->first, t),
                                 std::max(span->second, t))
                : std::make_pair(t, t);
  };
  for (const SessionSample& s : history.sessions) {
    if (s.session_id == id) cover(s.time);
  }
  for (const ChannelSample& c : history.channels) {
    if (c.session_id == id) cover(c.time);
  }
  std::string html;
  // This list sets the order of the charts on the page. Each gets the same markers, so a join or
  // leave can be compared across all six.
  for (SvgChart* chart :
       {&frames, &drops, &queues, &waits, &clients, &pauses}) {
    for (const ChartMarker& m : sessionMarkers(history, id)) {
      chart->addMarker(m);
    }
    // A session with neither session nor channel samples has no span, and its charts are left to
    // their own time range.
    if (span) chart->coverTime(span->first, span->second);
    html += chart->render();
  }
  return html;
}

// What one channel did over the whole history.
struct ChannelTotals {
  // The frame counts are sums over the samples, while the peak and worst fields keep the largest
  // single sample.
  uint64_t in = 0;
  uint64_t out = 0;
  uint64_t dropped = 0;
  // In frames per second; stays 0 when no sample had a rate.
  double peak_in = 0;
  double peak_out = 0;
  uint64_t peak_queue = 0;
  uint64_t peak_backlog = 0;
  uint64_t worst_p99_us = 0;
  uint64_t waited = 0;  // frames whose wait was measured
};

// The text is inserted as it stands, so it must already be valid HTML; the callers here pass
// numbers, formatted values and fixed names with a channel number.
std::string cell(const std::string& text, bool bad = false) {
  return std::string(bad ? "<td class=\"bad\">" : "<td>") + text + "</td>";
}

// One decimal place: 12.34 becomes "12.3".
std::string rateText(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%.1f", value);
  return buffer;
}

// The dash means that no wait was measured, which differs from a measured wait of 0. Below one
// millisecond the unit stays microseconds: 850 gives "850 µs", 1500 gives "1.5 ms".
std::string waitText(const ChannelTotals& t) {
  if (t.waited == 0) return "–";
  if (t.worst_p99_us < 1000) return to_string(t.worst_p99_us) + " µs";
  return rateText(static_cast<double>(t.worst_p99_us) / 1000.0) + " ms";
}

std::string totalsRow(const std::string& name, const ChannelTotals& t,
                      const char* row_class) {
  return std::string("<tr class=\"") + row_class + "\">" + cell(name) +
         cell(to_string(t.in)) + cell(to_string(t.out)) +
         cell(to_string(t.dropped), t.dropped > 0) + cell(rateText(t.peak_in)) +
         cell(rateText(t.peak_out)) + cell(to_string(t.peak_queue)) +
         cell(to_string(t.peak_backlog)) + cell(waitText(t)) + "</tr>";
}

std::string totalsTable(const StatsHistory& history, const HistoryRates& rates,
                        uint32_t id) {
  // Filled from two kinds of samples, either of which creates the channel's entry. A channel seen
  // in only one of them still gets a row, with zeros or a dash for the rest. The map also puts the
  // rows in order of channel number.
  std::map<uint32_t, ChannelTotals> channels;
  for (const ChannelSample& c : history.channels) {
    if (c.session_id != id) continue;
    ChannelTotals& t = channels[c.channel_id];
    t.in += c.frames_in;
    t.out += c.frames_out;
    // An interval without a rate counts as 0 here and so cannot raise the peak.
    t.peak_in =
        std::max(t.peak_in, rates.perSecond(c.time, c.frames_in).value_or(0));
    t.peak_out =
        std::max(t.peak_out, rates.perSecond(c.time, c.frames_out).value_or(0));
    t.peak_queue = std::max<uint64_t>(t.peak_queue, c.queue_size);
  }
  for (const LatencySample& l : history.latencies) {
    if (l.session_id != id) continue;
    ChannelTotals& t = channels[l.channel_id];
    t.dropped += l.frames_dropped;
    t.peak_backlog = std::max(t.peak_backlog, l.max_backlog);
    t.waited += l.frames;
    // The percentile of an interval without frames is ignored, in step with the wait chart.
    if (l.frames > 0) t.worst_p99_us = std::max(t.worst_p99_us, l.wait_p99_us);
  }
  // Without samples the table is left out altogether, rather than shown with only a row of zero
  // totals.
  if (channels.empty()) return "";
  std::string rows;
  ChannelTotals all;
  for (const auto& [channel, t] : channels) {
    rows += totalsRow("channel " + to_string(channel), t, "channel");
    all.in += t.in;
    all.out += t.out;
    all.dropped += t.dropped;
    // Peak rates are added up although the channels may have peaked at different times: peaks of
    // 10 and 20 give 30, an upper bound for the session's sampled rate. The queue, backlog and
    // wait fields below take the largest channel instead.
    all.peak_in += t.peak_in;
    all.peak_out += t.peak_out;
    all.peak_queue = std::max(all.peak_queue, t.peak_queue);
    all.peak_backlog = std::max(all.peak_backlog, t.peak_backlog);
    all.worst_p99_us = std::max(all.worst_p99_us, t.worst_p99_us);
    all.waited += t.waited;
  }
  rows += totalsRow("all channels", all, "total");
  return "<table class=\"totals\"><tr><th>channel</th><th>frames in</th>"
         "<th>frames out</th><th>dropped</th><th>peak in/s</th>"
         "<th>peak out/s</th><th>peak queue</th><th>peak backlog</th>"
         "<th>worst p99 wait</th></tr>" +
         rows + "</table>";
}

std::string sessionSection(const StatsHistory& history,
                           const HistoryRates& rates, uint32_t id) {
  // The id makes each session a link target, such as "session-7".
  return "<section class=\"session\" id=\"session-" + to_string(id) +
         "\"><h2>Session " + to_string(id) + "</h2>" +
         totalsTable(history, rates, id) + sessionCharts(history, rates, id) +
         "</section>";
}

std::string cleanupSection(const StatsHistory& history) {
  SvgChart chart("Cleaned sessions", "sessions", Counts::kCounts);
  ChartSeries cleaned{"sessions cleaned", {}};
  std::string rows;
  for (const SessionLifecycleStats& c : history.cleanups) {
    // A running total: the size is read before the point is added, so the first cleanup plots 1,
    // the second 2, and so on in history order.
    cleaned.points.emplace_back(c.cleaned_at / 1000000,
                                static_cast<double>(cleaned.points.size() + 1));
    // Idle time is the gap between last activity and cleanup in whole seconds, the fraction cut
    // off: 95500000 microseconds show as 95. The reason is free text and is therefore escaped.
    rows += "<tr><td>" + to_string(c.session_id) + "</td><td>" +
            utcTimeText(c.cleaned_at / 1000000) + "</td><td>" +
            to_string((c.cleaned_at - c.last_activity) / 1000000) +
            "</td><td>" + to_string(c.client_count) + "</td><td>" +
            to_string(c.channel_count) + "</td><td>" + htmlEscape(c.reason) +
            "</td></tr>";
  }
  chart.addSeries(std::move(cleaned));
  // The chart is drawn even when nothing was cleaned; only the table depends on there being rows.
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
  // The style goes in between the open and closing style tags, so the page needs no separate
  // stylesheet.
  html += kStyle;
  html += "</style></head><body><h1>KavoMesh statistics</h1><p>From " +
          htmlEscape(source) +
          "; times in UTC; rates are per second over each statistics "
          "interval.</p>";
  // Built once from the whole history and shared by the sections, so tables and charts use the
  // same rates.
  const HistoryRates rates(history);
  const std::vector<uint32_t> sessions = history.sessionIds();
  // An empty history still gives a complete page: this notice, followed by the cleanup section.
  if (sessions.empty()) html += "<p class=\"empty\">No sessions recorded.</p>";
  for (uint32_t id : sessions) html += sessionSection(history, rates, id);
  html += cleanupSection(history);
  return html + "</body></html>\n";
}

}  // namespace kavo
