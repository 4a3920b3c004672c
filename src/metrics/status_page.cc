/*
 * Serves the whole status page as one constant string; the work happens in the script inside it.
 * The script's refresh runs once at load and then each second: it fetches api/status, hands the
 * parsed object to render, and render builds new nodes that replace the old ones, so nothing but
 * the page's fixed frame survives a round. One array of problems is passed down through
 * sessionBlock to the client and channel rows, which add a sentence for each trouble they mark. It
 * must be read after the blocks are built, since building them is what fills it.
 */
#include "metrics/status_page.h"

namespace kavo {

// The address is relative and carries the page's own query string along, so a page opened with
// ?a=1 asks for api/status?a=1 and the filter stays in force on each refresh. When a fetch fails
// or answers with an error status, the summary line alone turns into the error text; the sessions
// last drawn stay visible, now out of date, until a later answer replaces them. The field names
// the script reads must match those of the JSON answer: renaming one there without changing it
// here leaves undefined values or stops the render.
const std::string& statusPageHtml() {
  // Built once, on the first call; the language makes that safe when several threads come first
  // together. In a raw string, backslashes and quotes reach the browser as typed, so the script is
  // edited as plain JavaScript, but the text must not contain a closing parenthesis followed by
  // HTML and a quote, which would end it. The doctype follows the opening parenthesis directly so
  // that no blank line precedes it. In the chart, peak is at least 1, which avoids dividing by
  // zero; the plot is 224 wide and 33 high, so with peak 50 a value of 25 is drawn at y = 4 + 33 -
  // 16.5 = 20.5.
  static const std::string page = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>KavoMesh status</title>
<style>
  body { font-family: system-ui, sans-serif; margin: 1.5em; color: #1d2330; background: #f6f7f9; }
  h1 { font-size: 1.4em; margin: 0 0 .2em; }
  h1 .version { font-size: .6em; color: #667; font-weight: normal; margin-left: .5em; }
  h2 { font-size: 1.1em; margin: 0 0 .4em; }
  h3 { font-size: .95em; margin: .8em 0 .3em; color: #445; }
  #summary { color: #555; margin: 0 0 1em; }
  #summary .bad { color: #b3261e; font-weight: 700; }
  #trouble { background: #fdecea; border: 1px solid #e8a39d; border-radius: 6px; padding: .5em 1em; margin-bottom: 1em; }
  #trouble[hidden] { display: none; }
  #trouble ul { margin: .2em 0; padding-left: 1.2em; }
  #trouble li { color: #8c1d18; }
  section.session { background: #fff; border: 1px solid #d9dde3; border-radius: 6px; padding: .8em 1em; margin-bottom: 1em; }
  table { border-collapse: collapse; width: 100%; font-size: .92em; }
  th, td { text-align: left; padding: .25em .6em; border-bottom: 1px solid #eceef1; vertical-align: middle; }
  th { color: #667; font-weight: 600; }
  td.num { text-align: right; font-variant-numeric: tabular-nums; }
  td.bad, span.bad { background: #fdecea; color: #8c1d18; font-weight: 700; }
  span.warn { background: #fff4d6; color: #7a4b00; font-weight: 600; }
  span.tag { border-radius: 3px; padding: 0 .3em; }
  .clients { color: #445; margin: 0 0 .5em; }
  .muted { color: #889; }
  .empty { color: #777; font-style: italic; }
  svg.rate { background: #f1f4f8; border-radius: 3px; }
  svg.rate polyline { fill: none; stroke-width: 1.5; }
  svg.rate polyline.in { stroke: #2f6fde; }
  svg.rate polyline.out { stroke: #2a9d55; }
  svg.rate polyline.drop { stroke: #d0342c; }
  svg.rate text { font-size: 9px; fill: #556; }
  .legend span { margin-right: .6em; font-size: .8em; }
  .legend .in { color: #2f6fde; } .legend .out { color: #2a9d55; } .legend .drop { color: #d0342c; }
  .error { color: #b3261e; }
</style>
</head>
<body>
<h1>KavoMesh <span class="version" id="version"></span></h1>
<p id="summary">Loading…</p>
<div id="trouble" hidden><strong>Needs attention</strong><ul id="trouble-list"></ul></div>
<div id="sessions"></div>
<script>
"use strict";
const query = window.location.search;
const summary = document.getElementById("summary");
const container = document.getElementById("sessions");
const trouble = document.getElementById("trouble");
const troubleList = document.getElementById("trouble-list");

// Text a client chose (names, modes), with its control characters written
// as escapes ("\\n", "\\x1b"), as the console shows them.
function shown(text) {
  return String(text).replace(/[\x00-\x1f\x7f]/g, (c) =>
      c === "\n" ? "\\n" : c === "\r" ? "\\r" : c === "\t" ? "\\t" :
      "\\x" + c.charCodeAt(0).toString(16).padStart(2, "0"));
}

function element(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = String(text);
  if (className) node.className = className;
  return node;
}

function clock(us) { return new Date(us / 1000).toLocaleTimeString(); }

function span(seconds) {
  seconds = Math.max(0, Math.floor(seconds));
  const d = Math.floor(seconds / 86400), h = Math.floor(seconds / 3600) % 24;
  const m = Math.floor(seconds / 60) % 60, s = seconds % 60;
  if (d) return d + "d " + h + "h";
  if (h) return h + "h " + m + "m";
  if (m) return m + "m " + s + "s";
  return s + "s";
}

function duration(seconds) {
  if (seconds <= 0) return "0";
  if (seconds < 0.001) return (seconds * 1e6).toFixed(0) + " µs";
  if (seconds < 1) return (seconds * 1000).toFixed(seconds < 0.01 ? 2 : 1) + " ms";
  return seconds.toFixed(2) + " s";
}

function rate(value) { return value >= 100 ? value.toFixed(0) : value.toFixed(1); }

function tag(text, className) { return element("span", text, "tag " + className); }

// A sparkline of frames per second in, out and dropped, one point per
// sample (about a second), with its scale: the top value and zero on the
// left, the time span below.
function chart(channel) {
  const ns = "http://www.w3.org/2000/svg";
  const width = 260, height = 48, left = 34, bottom = 11, top = 4;
  const series = [[channel.rates, "in"], [channel.delivered_rates || [], "out"],
                  [channel.dropped_rates || [], "drop"]];
  const peak = Math.max(1, ...series.flatMap(([values]) => values));
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("class", "rate");
  svg.setAttribute("width", width);
  svg.setAttribute("height", height);
  svg.setAttribute("viewBox", "0 0 " + width + " " + height);
  const label = (x, y, text, anchor) => {
    const node = document.createElementNS(ns, "text");
    node.setAttribute("x", x);
    node.setAttribute("y", y);
    node.setAttribute("text-anchor", anchor);
    node.textContent = text;
    svg.appendChild(node);
  };
  label(left - 3, top + 7, rate(peak) + "/s", "end");
  label(left - 3, height - bottom, "0", "end");
  const samples = channel.rates.length;
  label(left, height - 1, samples > 1 ? "−" + span(samples) : "", "start");
  label(width - 2, height - 1, "now", "end");
  const plot = width - left - 2, span_y = height - bottom - top;
  for (const [values, name] of series) {
    if (!values.length) continue;
    const step = values.length > 1 ? plot / (values.length - 1) : plot;
    const line = document.createElementNS(ns, "polyline");
    line.setAttribute("points", values.map((v, i) =>
        (left + i * step).toFixed(1) + "," + (top + span_y - (v / peak) * span_y).toFixed(1)).join(" "));
    line.setAttribute("class", name);
    svg.appendChild(line);
  }
  return svg;
}

function latest(values) { return values && values.length ? values[values.length - 1] : 0; }

function waitText(wait) {
  if (!wait || !wait.frames) return "–";
  return duration(wait.p50_seconds) + " / " + duration(wait.p99_seconds);
}

function subscriberCell(channel, problems, sessionId, now) {
  const cell = element("td");
  channel.subscribers.forEach((s, i) => {
    if (i) cell.append(", ");
    const text = shown(s.client_name) + " (" + s.backlog + " behind)";
    if (s.far_behind || s.stalled) {
      cell.append(tag(text, "bad far-behind"));
      problems.push("Session " + sessionId + " channel " + channel.channel_id + ": " +
                    shown(s.client_name) + " is " + s.backlog + " frames behind" +
                    (s.stalled ? ", took nothing for " + span((now - s.last_take_us) / 1e6) : ""));
    } else {
      cell.append(text);
    }
  });
  if (!channel.subscribers.length) cell.textContent = "–";
  return cell;
}

function channelRow(sessionId, channel, now, problems) {
  const row = element("tr", undefined, "channel");
  row.dataset.session = sessionId;
  row.dataset.channel = channel.channel_id;
  row.dataset.queue = channel.queue_size;
  row.dataset.published = channel.frames_published;
  row.dataset.dropped = channel.frames_dropped;
  row.dataset.full = channel.queue_full;
  const queued = element("td", channel.queue_size + " / " + channel.capacity,
                         "num queue" + (channel.queue_full ? " bad" : ""));
  if (channel.queue_full) {
    queued.textContent += " full";
    problems.push("Session " + sessionId + " channel " + channel.channel_id +
                  ": queue full (" + channel.queue_size + " of " + channel.capacity + " frames)");
  }
  const dropped = element("td", channel.frames_dropped,
                          "num dropped" + (channel.frames_dropped > 0 ? " bad" : ""));
  if (channel.frames_dropped > 0) {
    problems.push("Session " + sessionId + " channel " + channel.channel_id + ": " +
                  channel.frames_dropped + " frames dropped");
  }
  const recent = channel.recent_wait && channel.recent_wait.frames ? channel.recent_wait : channel.wait;
  row.append(element("td", channel.channel_id),
             element("td", channel.publishers.map(shown).join(", ") || "–"),
             subscriberCell(channel, problems, sessionId, now),
             queued,
             element("td", channel.frames_published, "num published"),
             dropped,
             element("td", rate(latest(channel.rates)), "num fps"),
             element("td", rate(latest(channel.delivered_rates)), "num fps-out"),
             element("td", waitText(recent), "num wait"));
  const cell = element("td");
  cell.appendChild(chart(channel));
  row.appendChild(cell);
  return row;
}

function receivingText(client) {
  if (!client.receiving.length) return client.subscribe_channels.length ? "not yet" : "–";
  return client.receiving.map((r) => r.path + " since " + clock(r.since_us) +
      " (channel " + r.channel_id + ")").join(", ");
}

function clientRow(sessionId, client, now, problems) {
  const row = element("tr", undefined, "client");
  row.dataset.client = client.client_name;
  row.dataset.receives = client.receiving.map((r) => r.path).join(",");
  const pauses = element("td", client.pauses_advised, "num pauses");
  if (client.paused) {
    pauses.textContent = "";
    pauses.append(tag("paused " + span((now - client.last_pause_at_us) / 1e6) +
                      " ago (" + client.last_pause_cycles + " cycles)", "warn paused"),
                  " · " + client.pauses_advised + " in all");
    problems.push("Session " + sessionId + ": " + client.client_name +
                  " was told to pause " + span((now - client.last_pause_at_us) / 1e6) + " ago");
  }
  row.append(element("td", client.client_name),
             element("td", client.publish_channels.join(", ") || "–"),
             element("td", client.subscribe_channels.join(", ") || "–"),
             element("td", receivingText(client), "receives"),
             pauses);
  return row;
}

function table(titles, rows) {
  const node = element("table");
  const head = element("tr");
  for (const title of titles) head.appendChild(element("th", title));
  node.appendChild(head);
  node.append(...rows);
  return node;
}

function sessionBlock(session, now, problems) {
  const block = element("section", undefined, "session");
  block.dataset.session = session.session_id;
  block.appendChild(element("h2", "Session " + session.session_id +
      (session.session_ready ? " · ready" : " · waiting for clients")));
  const names = session.clients.map((c) => shown(c.client_name));
  block.appendChild(element("p", "Clients: " + (names.join(", ") || "none"), "clients"));
  if (session.clients.length) {
    block.appendChild(table(["Client", "Publishes", "Subscribes", "Receives", "Pauses advised"],
        session.clients.map((c) => clientRow(session.session_id, c, now, problems))));
  }
  if (!session.channels.length) {
    block.appendChild(element("p", "No channels", "empty"));
    return block;
  }
  block.appendChild(element("h3", "Channels"));
  block.appendChild(table(["Channel", "Publishers", "Subscribers (backlog)", "Queued / capacity",
                           "Published", "Dropped", "In/s", "Out/s", "Wait p50 / p99",
                           "Last minutes"],
      session.channels.map((c) => channelRow(session.session_id, c, now, problems))));
  const legend = element("p", undefined, "legend muted");
  legend.append(element("span", "— in/s", "in"), element("span", "— out/s", "out"),
                element("span", "— dropped/s", "drop"),
                element("span", "Wait: how long frames waited in the relay, last 10 s (or since start)"));
  block.appendChild(legend);
  return block;
}

function renderSummary(status, sessions) {
  summary.className = "";
  summary.replaceChildren(sessions.length + (sessions.length === 1 ? " session" : " sessions") +
      " · " + status.frames_published + " frames published · " +
      status.frames_delivered + " delivered · ");
  const dropped = element("span", status.frames_dropped + " dropped",
                          status.frames_dropped > 0 ? "bad dropped" : "dropped");
  summary.append(dropped, " · up " + span(status.uptime_seconds) +
                 " · updated " + clock(status.now_us));
  summary.dataset.sessions = sessions.length;
  summary.dataset.dropped = status.frames_dropped;
}

function render(status) {
  const sessions = status.sessions;
  document.getElementById("version").textContent = "version " + status.version;
  renderSummary(status, sessions);
  const problems = [];
  const blocks = sessions.map((s) => sessionBlock(s, status.now_us, problems));
  if (!blocks.length) blocks.push(element("p", "No live sessions", "empty"));
  container.replaceChildren(...blocks);
  troubleList.replaceChildren(...problems.map((p) => element("li", p)));
  trouble.hidden = problems.length === 0;
  document.body.dataset.loaded = "true";
}

async function refresh() {
  try {
    const response = await fetch("api/status" + query, {cache: "no-store"});
    if (!response.ok) throw new Error("HTTP " + response.status);
    render(await response.json());
  } catch (error) {
    summary.className = "error";
    summary.textContent = "Cannot read the server's status: " + error.message;
  }
}

refresh();
setInterval(refresh, 1000);
</script>
</body>
</html>
)HTML";
  // The reference stays valid until static objects are destroyed at exit, so a handler may send
  // from it without a copy. The string holds no server data, which is why the same bytes serve
  // each request and need no lock. Times are worked out in the browser from the answer's now_us,
  // not from the browser's clock, so a wrong clock there does not distort the ages: a last pause
  // at now_us minus 65000000 reads as 1m 5s ago.
  return page;
}

}  // namespace kavo
