#include "metrics/status_page.h"

namespace kavo {

const std::string& statusPageHtml() {
  static const std::string page = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>KavoMesh status</title>
<style>
  body { font-family: system-ui, sans-serif; margin: 1.5em; color: #1d2330; background: #f6f7f9; }
  h1 { font-size: 1.4em; margin: 0 0 .2em; }
  h2 { font-size: 1.1em; margin: 0 0 .4em; }
  #summary { color: #555; margin: 0 0 1em; }
  section.session { background: #fff; border: 1px solid #d9dde3; border-radius: 6px; padding: .8em 1em; margin-bottom: 1em; }
  table { border-collapse: collapse; width: 100%; font-size: .92em; }
  th, td { text-align: left; padding: .25em .6em; border-bottom: 1px solid #eceef1; vertical-align: middle; }
  th { color: #667; font-weight: 600; }
  td.num { text-align: right; font-variant-numeric: tabular-nums; }
  .clients { color: #445; margin: 0 0 .5em; }
  .empty { color: #777; font-style: italic; }
  svg.rate { background: #f1f4f8; border-radius: 3px; }
  svg.rate polyline { fill: none; stroke: #2f6fde; stroke-width: 1.5; }
  .error { color: #b3261e; }
</style>
</head>
<body>
<h1>KavoMesh</h1>
<p id="summary">Loading…</p>
<div id="sessions"></div>
<script>
"use strict";
const query = window.location.search;
const summary = document.getElementById("summary");
const container = document.getElementById("sessions");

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

function chart(rates) {
  const ns = "http://www.w3.org/2000/svg";
  const width = 240, height = 36;
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("class", "rate");
  svg.setAttribute("width", width);
  svg.setAttribute("height", height);
  svg.setAttribute("viewBox", "0 0 " + width + " " + height);
  const line = document.createElementNS(ns, "polyline");
  const top = Math.max(1, ...rates);
  const step = rates.length > 1 ? width / (rates.length - 1) : width;
  const points = rates.map((rate, i) =>
      (i * step).toFixed(1) + "," + (height - 2 - (rate / top) * (height - 4)).toFixed(1));
  line.setAttribute("points", points.join(" "));
  svg.appendChild(line);
  return svg;
}

function channelRow(sessionId, channel) {
  const row = element("tr", undefined, "channel");
  row.dataset.session = sessionId;
  row.dataset.channel = channel.channel_id;
  row.dataset.queue = channel.queue_size;
  row.dataset.published = channel.frames_published;
  const rates = channel.rates;
  const latest = rates.length ? rates[rates.length - 1] : 0;
  const subscribers = channel.subscribers.map(
      (s) => shown(s.client_name) + " (" + s.backlog + " behind)").join(", ");
  row.append(element("td", channel.channel_id),
             element("td", channel.publishers.map(shown).join(", ") || "–"),
             element("td", subscribers || "–"),
             element("td", channel.queue_size, "num queue"),
             element("td", channel.frames_published, "num published"),
             element("td", channel.frames_dropped, "num dropped"),
             element("td", latest.toFixed(1), "num fps"));
  const cell = element("td");
  cell.appendChild(chart(rates));
  row.appendChild(cell);
  return row;
}

function sessionBlock(session) {
  const block = element("section", undefined, "session");
  block.dataset.session = session.session_id;
  block.appendChild(element("h2", "Session " + session.session_id +
      (session.session_ready ? " · ready" : " · waiting for clients")));
  const names = session.clients.map((c) => shown(c.client_name));
  block.appendChild(element("p", "Clients: " + (names.join(", ") || "none"), "clients"));
  if (!session.channels.length) {
    block.appendChild(element("p", "No channels", "empty"));
    return block;
  }
  const table = element("table");
  const head = element("tr");
  for (const title of ["Channel", "Publishers", "Subscribers (backlog)", "Queued",
                       "Published", "Dropped", "Frames/s", "Last minutes"]) {
    head.appendChild(element("th", title));
  }
  table.appendChild(head);
  for (const channel of session.channels) {
    table.appendChild(channelRow(session.session_id, channel));
  }
  block.appendChild(table);
  return block;
}

function render(status) {
  const sessions = status.sessions;
  summary.className = "";
  summary.textContent = sessions.length + (sessions.length === 1 ? " session" : " sessions") +
      " · " + status.frames_published + " frames published · " +
      status.frames_delivered + " delivered · updated " +
      new Date(status.now_us / 1000).toLocaleTimeString();
  summary.dataset.sessions = sessions.length;
  const blocks = sessions.map(sessionBlock);
  if (!blocks.length) blocks.push(element("p", "No live sessions", "empty"));
  container.replaceChildren(...blocks);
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
  return page;
}

}  // namespace kavo
