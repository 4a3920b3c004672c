/*
 * Publishes a recording's frames into a live session on the recorded schedule. run works in
 * stages: it parses the channel map, scans the file once to count frames per channel, joins with
 * just the target channels that will get frames, opens one stream for each, then reads the file
 * again in playPass, which hands each mapped frame to playFrame. Playback carries the state of the
 * replay across passes, and its broken and stopped flags tell run why a pass ended early. Answers
 * come back on the streams' own threads and meet run only through Refusals.
 */
#include "cli/replay_command.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "cli/cli_commands.h"
#include "cli/stop_signal.h"
#include "client/kavo_client.h"
#include "common/console.h"
#include "mcap/recording_reader.h"
#include "mcap/replay_timing.h"

namespace kavo {
namespace {

using Clock = std::chrono::steady_clock;

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

// Accepts digits only, which shuts out the signs and spaces stoull would take. At most ten digits
// fit easily in 64 bits, so stoull cannot throw; the range check then refuses values such as
// 4294967296.
bool parseId(const std::string& text, uint32_t* id) {
  if (text.empty() || text.size() > 10 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long long value = std::stoull(text);
  if (value > 0xFFFFFFFFull) return false;
  *id = static_cast<uint32_t>(value);
  return true;
}

// The answers of the publish streams, from their threads.
struct Refusals {
  // The increment that returns 0 picks the one answer whose text is kept, whichever thread it
  // arrives on.
  std::atomic<uint64_t> count{0};
  std::mutex mutex;
  std::string first;  // guarded by mutex
};

// What one pass over the file found: the source channels and frames.
struct FileScan {
  std::map<uint32_t, uint64_t> frames;  // per recorded channel
};

// Counts the frames of each channel before anything is sent, which gives run its default map and
// the progress total. A file cut short still returns true; only a failed open returns false.
bool scan(const std::string& path, FileScan* found, std::string* error) {
  RecordingReader reader;
  if (!reader.open(path, error)) return false;
  RecordedFrame frame;
  while (reader.next(&frame)) {
    ++found->frames[frame.channel_id];
  }
  if (!reader.complete()) {
    Console::warn("⚠️ " + path + " is cut short (" + reader.error() +
                  "); replaying the frames before the cut");
  }
  return true;
}

// One replay under way: where each recorded channel goes, the open
// streams, the schedule and what was sent.
struct Playback {
  std::map<uint32_t, uint32_t> map;  // recorded channel -> target channel
  // Two recorded channels mapped to the same target share one stream, hence the key by target
  // while sent is keyed by recorded channel.
  std::map<uint32_t, std::unique_ptr<PublishStream>> streams;  // by target
  std::map<uint32_t, uint64_t> sent;  // by recorded channel
  uint64_t to_send = 0;               // per pass
  bool loop = false;
  bool broken = false;   // a stream took no more frames
  bool stopped = false;  // Ctrl-C
  Clock::time_point start;
  Clock::time_point last_progress;
};

int64_t microsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() -
                                                               start)
      .count();
}

// Sends one frame when it is due; false when replaying must end.
bool playFrame(const RecordedFrame& frame, uint32_t target,
               ReplayTiming* timing, Playback* p) {
  const int64_t due = timing->dueMicros(frame.log_time);
  // False also when a stop was requested and the frame is already due, so an overdue backlog
  // cannot hold up Ctrl-C.
  if (!StopSignal::sleepUntil(p->start + std::chrono::microseconds(due))) {
    p->stopped = true;
    return false;
  }
  // Taken before the write, so time spent inside write does not count as lateness of this frame,
  // though it can delay the next one.
  const int64_t sent_us = microsSince(p->start);
  if (!p->streams[target]->write(frame.frame)) {
    p->broken = true;
    return false;
  }
  // Reached only after write took the frame, so the counts and the drift leave out the one that
  // broke the stream.
  timing->recordSent(due, sent_us);
  ++p->sent[frame.channel_id];
  const Clock::time_point now = Clock::now();
  if (now - p->last_progress >= std::chrono::seconds(1)) {
    p->last_progress = now;
    // to_send covers a single pass, so a looped replay, whose count runs past it, prints no total.
    Console::out("▶ sent " + std::to_string(timing->sent()) + " frames" +
                 (p->loop ? "" : " of " + std::to_string(p->to_send)) + ", " +
                 fixed(static_cast<double>(sent_us) / 1e6, 1) + " s");
  }
  return true;
}

// One pass over the file; false with `error` set when it cannot be read.
bool playPass(const std::string& file, ReplayTiming* timing, Playback* p,
              std::string* error) {
  RecordingReader reader;
  if (!reader.open(file, error)) return false;
  RecordedFrame frame;
  while (reader.next(&frame)) {
    const auto target = p->map.find(frame.channel_id);
    // Frames of unmapped channels are passed over before the timing sees them, so they neither
    // wait nor count.
    if (target == p->map.end()) continue;
    if (!playFrame(frame, target->second, timing, p)) break;
  }
  // The same timing and start serve the whole loop, so the schedule has to be moved on before the
  // first frame of the next pass asks for its due time.
  timing->nextPass();
  // True even when the pass broke off; the caller must look at broken and stopped.
  return true;
}

// "1→3: 40, 2→4: 40".
std::string sentPerChannel(const Playback& p) {
  // playFrame adds an entry only for a mapped channel, so at() finds each key of sent in the map.
  std::string text;
  for (const auto& [from, count] : p.sent) {
    text += (text.empty() ? "" : ", ") + std::to_string(from) + "→" +
            std::to_string(p.map.at(from)) + ": " + std::to_string(count);
  }
  return text.empty() ? "none" : text;
}

}  // namespace

bool ReplayCommand::parseChannelMap(const std::string& text,
                                    std::map<uint32_t, uint32_t>* map,
                                    std::string* error) {
  // On failure the map may keep the items read before the bad one, so use it only after true.
  map->clear();
  size_t start = 0;
  // The bound is <= so that a trailing comma yields one more, empty item, which parseId refuses.
  // For "1=3,2=4" the items start at 0 and 4; start then becomes 8, past the size 7, and the loop
  // ends.
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, comma - start);
    const size_t equals = item.find('=');
    uint32_t from = 0;
    uint32_t to = 0;
    const bool ok = equals == std::string::npos
                        ? parseId(item, &from) && parseId(item, &to)
                        : parseId(item.substr(0, equals), &from) &&
                              parseId(item.substr(equals + 1), &to);
    // emplace fails on a repeated source channel, so "1=3,1=4" is refused, while "1=3,2=3" is
    // valid and merges two channels into one.
    if (!ok || !map->emplace(from, to).second) {
      *error = "--channels: '" + item +
               "' is not FROM=TO (e.g. 1=3,2=4) or names a channel twice";
      return false;
    }
    start = comma + 1;
  }
  return true;
}

void ReplayCommand::define(CLI::App* app) {
  CLI::App* c = app->add_subcommand(
      "replay",
      "Publish the frames of a recording into a session with their recorded "
      "spacing, over one publish stream per channel");
  c->add_option("file", file_, "The MCAP recording")->required();
  c->add_option("-s,--session", session_id_, "Session id to publish into")
      ->required();
  c->add_option("-n,--name", client_name_,
                "Client name to join as (default kavomesh-replay)");
  c->add_option("--speed", speed_, "Speed factor: 2 plays twice as fast")
      ->check(CLI::PositiveNumber);
  c->add_flag("--loop", loop_, "Start again at the end, until interrupted");
  c->add_option("--channels", channel_map_,
                "Only these recorded channels, onto these ids: FROM=TO,... "
                "(e.g. 1=3,2=4; default: every channel, same ids)");
}

int ReplayCommand::run(const CliSettings& global) {
  auto fail = [](const std::string& text) {
    Console::err("kavomesh-cli: error: " + text);
    return 1;
  };
  std::map<uint32_t, uint32_t> map;
  std::string error;
  if (!channel_map_.empty() && !parseChannelMap(channel_map_, &map, &error)) {
    return fail(error);
  }
  FileScan found;
  // Scanning comes before the join, so an unreadable file or a choice without frames ends the
  // command before it touches the session.
  if (!scan(file_, &found, &error)) return fail(error);
  // Without --channels each channel found keeps its own id.
  if (map.empty()) {
    for (const auto& [id, frames] : found.frames) map[id] = id;
  }
  std::vector<ChannelDecl> targets;
  uint64_t to_send = 0;
  for (const auto& [from, to] : map) {
    const auto frames = found.frames.find(from);
    // A mapped channel without frames in the file is skipped silently; it is an error only when
    // none of them has frames.
    if (frames == found.frames.end()) continue;
    to_send += frames->second;
    bool known = false;
    // Keeps each target once. With 1=3,2=3 and 40 frames on each source, to_send is 80 and targets
    // holds the single id 3.
    for (const ChannelDecl& target : targets) known = known || target.id == to;
    if (!known) targets.emplace_back(to);
  }
  if (targets.empty())
    return fail(file_ + ": no frames on the chosen channels");

  KavoClient client(global.server, CliCommands::clientOptions(global));
  JoinParams params;
  params.session_id = session_id_;
  params.client_name = client_name_;
  params.publish_channels = targets;
  const std::string where =
      "session " + std::to_string(session_id_) + " at " + global.server;
  ClientStatus status = client.join(params);
  if (!status.ok()) {
    return fail("cannot join " + where + " as '" + client_name_ +
                "': " + status.toString());
  }
  Refusals refusals;
  // Captures refusals by reference, so refusals has to outlive the streams that call this.
  auto on_answer = [&refusals](const PublishFrameResponse& answer) {
    if (answer.success()) return;
    if (refusals.count++ == 0) {
      std::lock_guard<std::mutex> lock(refusals.mutex);
      refusals.first = PublishStream::answerStatus(answer).toString();
    }
  };
  Playback p;
  p.map = map;
  p.to_send = to_send;
  p.loop = loop_;
  // Each channel the scan found and the map keeps gets its stream here, before playFrame looks it
  // up by target.
  for (const ChannelDecl& target : targets) {
    p.streams[target.id] = client.publishStream(target.id, on_answer);
  }

  Console::out("▶ replaying " + file_ + " into " + where + " at speed " +
               fixed(speed_, 2) + (loop_ ? " in a loop" : ""));
  ReplayTiming timing(speed_);
  // Due times count from here, so the time taken by the scan, the join and opening the streams
  // does not make the first frames late.
  p.start = Clock::now();
  p.last_progress = p.start;
  // A pass that cannot open the file ends the command with an error; a stop or a broken stream
  // leaves the loop and still gets the closing summary.
  do {
    if (!playPass(file_, &timing, &p, &error)) return fail(error);
  } while (loop_ && !p.broken && !p.stopped && !StopSignal::requested());
  const double elapsed = static_cast<double>(microsSince(p.start)) / 1e6;

  ClientStatus stream_status;
  // Closes every stream even after one reports a failure, and keeps the first failure in order of
  // target id.
  for (auto& [id, stream] : p.streams) {
    const ClientStatus closed = stream->close();
    if (!closed.ok() && stream_status.ok()) stream_status = closed;
  }
  // Printed before the failure checks, so a broken or partly refused replay still reports what
  // went out. Drift is in microseconds: 1500 prints as 1.50 ms.
  Console::out("⏹ replayed " + std::to_string(timing.sent()) +
               " frames into " + where + " in " + fixed(elapsed, 2) + " s (" +
               sentPerChannel(p) + "); drift against the recorded timing p50 " +
               fixed(static_cast<double>(timing.driftMicros(0.5)) / 1000, 2) +
               " ms, p99 " +
               fixed(static_cast<double>(timing.driftMicros(0.99)) / 1000, 2) +
               " ms");
  // A broken stream is reported ahead of refusals, and only one error line is printed.
  if (!stream_status.ok()) {
    return fail("publish stream to " + where +
                " broke: " + stream_status.toString());
  }
  if (refusals.count > 0) {
    std::lock_guard<std::mutex> lock(refusals.mutex);
    return fail(std::to_string(refusals.count.load()) +
                " frames refused by the server; the first: " + refusals.first);
  }
  // An interrupted replay also ends here with 0 when no stream failed and no frame was refused.
  return 0;
}

}  // namespace kavo
