/*
 * Keeps the live-plot page, with its markup, styles and script, as one constant and hands it out
 * as a string that is built once. In the browser the script fills its form from the query, and
 * submitting the form opens a WebSocket; a session in the query submits it at once. From there the
 * steps wait for the server: the open socket sends a join, a successful join answer triggers the
 * subscribe, and frame messages feed a window of up to 300 points that is redrawn after each such
 * message. The field numbers are written out by hand in the script, so they must be kept in step
 * with the message schema.
 */
#include "websocket/browser_page.h"

namespace kavo {
namespace {

// The text reaches the browser as written: C++ escapes have no effect in it, and it must not
// contain its own closing delimiter. The script's varints use division, not shifts, because
// JavaScript's bit operators work on 32 bits: 300 is written as 172 then 2 and read back as 44 + 2
// * 128. A zero number is left out, which a protobuf reader takes as the default. Nested messages
// are views into one buffer, so the double reader must add byteOffset. A flat series is widened by
// 1 each way, 5 giving 4 to 6, to avoid dividing by zero.
constexpr char kHtml[] = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>KavoMesh live channel</title>
<style>
body { font-family: sans-serif; margin: 1.5em; color: #222; }
label { margin-right: 1em; }
input { width: 7em; }
canvas { border: 1px solid #bbb; margin-top: 1em; display: block; }
#status.error { color: #b00; }
</style>
</head>
<body data-state="idle" data-frames="0" data-last-sequence="">
<h1>KavoMesh live channel</h1>
<form id="form">
<label>Session <input id="session" value="1"></label>
<label>Channel <input id="channel" value="1"></label>
<label>Client <input id="client" value=""></label>
<label>Token <input id="token" type="password" value=""></label>
<button type="submit">Connect</button>
</form>
<p id="status">Not connected.</p>
<canvas id="plot" width="900" height="320"></canvas>
<p id="legend"></p>
<script>
"use strict";
// --- a protobuf codec for the few messages the page speaks ---------------
function Writer() { this.bytes = []; }
Writer.prototype.varint = function (v) {
  v = Number(v);
  while (v >= 128) { this.bytes.push((v % 128) | 128); v = Math.floor(v / 128); }
  this.bytes.push(v);
  return this;
};
Writer.prototype.key = function (field, type) { return this.varint(field * 8 + type); };
Writer.prototype.uint = function (field, v) { return v ? this.key(field, 0).varint(v) : this; };
Writer.prototype.string = function (field, s) {
  const b = new TextEncoder().encode(s);
  this.key(field, 2).varint(b.length);
  for (const x of b) this.bytes.push(x);
  return this;
};
Writer.prototype.message = function (field, w) {
  this.key(field, 2).varint(w.bytes.length);
  for (const x of w.bytes) this.bytes.push(x);
  return this;
};
Writer.prototype.finish = function () { return new Uint8Array(this.bytes); };

function Reader(bytes) { this.b = bytes; this.p = 0; }
Reader.prototype.more = function () { return this.p < this.b.length; };
Reader.prototype.varint = function () {
  let v = 0, m = 1, byte;
  do { byte = this.b[this.p++]; v += (byte & 127) * m; m *= 128; } while (byte & 128);
  return v;
};
Reader.prototype.bytes = function () {
  const n = this.varint();
  const out = this.b.subarray(this.p, this.p + n);
  this.p += n;
  return out;
};
Reader.prototype.double = function () {
  const v = new DataView(this.b.buffer, this.b.byteOffset + this.p, 8).getFloat64(0, true);
  this.p += 8;
  return v;
};
Reader.prototype.skip = function (type) {
  if (type === 0) this.varint();
  else if (type === 1) this.p += 8;
  else if (type === 2) this.bytes();
  else if (type === 5) this.p += 4;
  else throw new Error("wire type " + type);
};
// Calls on(field, type, reader) for every field; on returns true when it
// read the value itself.
function fields(bytes, on) {
  const r = new Reader(bytes);
  while (r.more()) {
    const key = r.varint();
    const field = Math.floor(key / 8), type = key % 8;
    if (!on(field, type, r)) r.skip(type);
  }
}
function decodeStatus(bytes) {
  const s = { code: 0, message: "" };
  fields(bytes, (f, t, r) => {
    if (f === 1 && t === 0) { s.code = r.varint(); return true; }
    if (f === 2 && t === 2) { s.message = new TextDecoder().decode(r.bytes()); return true; }
    return false;
  });
  return s;
}
// The first number of a unit's value: x, fx, vx or a scalar's value.
function decodeUnit(bytes) {
  let value = null;
  fields(bytes, (f, t, r) => {
    if (f >= 10 && f <= 13 && t === 2) {
      fields(r.bytes(), (g, u, q) => {
        if (g === 1 && u === 1 && value === null) { value = q.double(); return true; }
        return false;
      });
      return true;
    }
    return false;
  });
  return value;
}
function decodeFrame(bytes) {
  const frame = { sequence: 0, values: [] };
  fields(bytes, (f, t, r) => {
    if (f === 2 && t === 0) { frame.sequence = r.varint(); return true; }
    if (f === 10 && t === 2) { frame.values.push(decodeUnit(r.bytes())); return true; }
    return false;
  });
  return frame;
}
function decodeServerMessage(bytes) {
  const m = { requestId: 0 };
  fields(bytes, (f, t, r) => {
    if (f === 1 && t === 0) { m.requestId = r.varint(); return true; }
    if (t !== 2) return false;
    const body = r.bytes();
    if (f === 10) {
      m.join = { success: false, error: "" };
      fields(body, (g, u, q) => {
        if (g === 1 && u === 0) { m.join.success = q.varint() === 1; return true; }
        if (g === 5 && u === 2) { m.join.error = new TextDecoder().decode(q.bytes()); return true; }
        return false;
      });
    } else if (f === 12) {
      m.frames = [];
      fields(body, (g, u, q) => {
        if (g === 2 && u === 2) { m.frames.push(decodeFrame(q.bytes())); return true; }
        return false;
      });
    } else if (f === 13) {
      m.end = decodeStatus(body);
    } else if (f === 20) {
      m.error = decodeStatus(body);
    }
    return true;
  });
  return m;
}

// --- the page --------------------------------------------------------------
const kJoinId = 1, kSubscribeId = 2, kPoints = 300;
const points = [];
let socket = null, frames = 0;

function setStatus(text, error) {
  const p = document.getElementById("status");
  p.textContent = text;
  p.className = error ? "error" : "";
}
function setState(state) { document.body.dataset.state = state; }

function draw() {
  const canvas = document.getElementById("plot");
  const g = canvas.getContext("2d");
  g.clearRect(0, 0, canvas.width, canvas.height);
  if (points.length < 1) return;
  let lo = Math.min(...points.map(p => p.v)), hi = Math.max(...points.map(p => p.v));
  if (hi === lo) { hi += 1; lo -= 1; }
  g.strokeStyle = "#1f77b4";
  g.lineWidth = 2;
  g.beginPath();
  points.forEach((p, i) => {
    const x = (i / Math.max(1, kPoints - 1)) * (canvas.width - 20) + 10;
    const y = canvas.height - 10 - ((p.v - lo) / (hi - lo)) * (canvas.height - 20);
    if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
  });
  g.stroke();
  document.getElementById("legend").textContent =
    "last " + points.length + " frames, from " + lo.toFixed(3) + " to " + hi.toFixed(3);
}

function connect(session, channel, client, token) {
  if (socket) socket.close();
  const scheme = location.protocol === "https:" ? "wss://" : "ws://";
  const url = scheme + location.host + "/kavomesh/v1?session=" + encodeURIComponent(session);
  const protocols = ["kavomesh.v1"];
  if (token) protocols.push("kavomesh.token." + token);
  socket = new WebSocket(url, protocols);
  socket.binaryType = "arraybuffer";
  setState("connecting");
  setStatus("Connecting to " + url + " ...");
  socket.onopen = () => {
    const join = new Writer().uint(1, session).string(2, client)
      .message(4, new Writer().uint(1, channel));
    socket.send(new Writer().uint(1, kJoinId).message(10, join).finish());
  };
  socket.onmessage = (event) => {
    const m = decodeServerMessage(new Uint8Array(event.data));
    if (m.join) {
      if (!m.join.success) { setState("refused"); return setStatus("Join refused: " + m.join.error, true); }
      const sub = new Writer().uint(1, session).uint(2, channel).string(3, client);
      socket.send(new Writer().uint(1, kSubscribeId).message(12, sub).finish());
      setState("subscribed");
      setStatus("Session " + session + ", channel " + channel + " as '" + client + "': waiting for frames");
    } else if (m.frames) {
      for (const f of m.frames) {
        const v = f.values.find(x => x !== null);
        if (v !== undefined) points.push({ s: f.sequence, v: v });
        document.body.dataset.lastSequence = String(f.sequence);
      }
      while (points.length > kPoints) points.shift();
      frames += m.frames.length;
      document.body.dataset.frames = String(frames);
      setStatus("Session " + session + ", channel " + channel + " as '" + client + "': " + frames + " frames");
      draw();
    } else if (m.end) {
      setState("ended");
      setStatus("Subscription ended (" + m.end.code + "): " + m.end.message, m.end.code !== 0);
    } else if (m.error) {
      setState("error");
      setStatus("Error (" + m.error.code + "): " + m.error.message, true);
    }
  };
  socket.onclose = () => { if (document.body.dataset.state !== "ended") setState("closed"); };
}

const query = new URLSearchParams(location.search);
for (const name of ["session", "channel", "client", "token"]) {
  if (query.has(name)) document.getElementById(name).value = query.get(name);
}
if (!document.getElementById("client").value) {
  document.getElementById("client").value = "browser-" + Math.floor(Math.random() * 1e6);
}
document.getElementById("form").onsubmit = (event) => {
  event.preventDefault();
  connect(Number(document.getElementById("session").value),
          Number(document.getElementById("channel").value),
          document.getElementById("client").value,
          document.getElementById("token").value);
};
if (query.has("session")) document.getElementById("form").onsubmit(new Event("submit"));
</script>
</body>
</html>
)HTML";

}  // namespace

// Callers share one object, which stays valid until static objects are destroyed at exit and,
// being const, can be read from several threads without a lock. Nothing about a visitor can
// therefore be put into it; the page takes that from its own URL and form. With
// ?session=7&channel=2 the script connects at once to session 7, channel 2, and a missing client
// becomes "browser-" and a random number below 1000000. A token travels as a second subprotocol,
// because the browser's WebSocket constructor cannot set an Authorization header.
const std::string& BrowserPage::html() {
  // Built on the first call. The language makes simultaneous first calls wait for that one
  // construction, so no lock is needed, and later calls skip the copy. The constructor reads kHtml
  // as a C string and stops at the first zero byte, so the page must not contain one. If the
  // allocation throws, the static counts as not yet built and the next call tries again.
  static const std::string page(kHtml);
  // The reference is valid only because page is static; an automatic string would be destroyed
  // before the caller could read it. A caller that stores the result in a plain string variable
  // makes its own copy of the page.
  return page;
}

}  // namespace kavo
