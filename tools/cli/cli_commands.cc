/*
 * Runs the one-shot command-line tasks over a single KavoClient and turns every outcome into an
 * exit status. Publishing and polling first go through enter(), which joins or attaches; info(),
 * ack() and iframe() only attach under the given session and client name. A published frame passes
 * through pace() and then publishOne(), which prints the answer, stores pause advice for pace()
 * and calls reconnect() when the server is gone. A requested stop is no error: the loops look at
 * StopSignal between steps and end with status 0.
 */
#include "cli/cli_commands.h"

#include <cstdio>
#include <thread>

#include "cli/backoff.h"
#include "cli/stop_signal.h"
#include "client/frame_json.h"
#include "common/clock.h"
#include "common/console.h"
#include "common/text_escape.h"

namespace kavo {
namespace {

using Clock = std::chrono::steady_clock;

// The timeout is cut to whole milliseconds: 0.25 s becomes 250 ms, and anything under 1 ms becomes
// 0.
ClientOptions optionsFor(const CliSettings& settings) {
  ClientOptions options;
  options.call_timeout = std::chrono::milliseconds(
      static_cast<int64_t>(settings.timeout_seconds * 1000));
  options.security = settings.security;
  // --verbose prints each frame's publisher.
  options.include_publishers = settings.verbose;
  return options;
}

std::string quoted(const std::string& name) { return "'" + name + "'"; }

// The separator goes in front of each number except the first, so 1 and 2 give "1, 2". An empty
// list reads "none".
std::string joinNumbers(const google::protobuf::RepeatedField<uint32_t>& ids) {
  std::string text;
  for (uint32_t id : ids)
    text += (text.empty() ? "" : ", ") + std::to_string(id);
  return text.empty() ? "none" : text;
}

// Unlike joinNumbers(), an empty list gives empty text, because join() prints the names inside
// parentheses after the client count.
std::string joinNames(
    const google::protobuf::RepeatedPtrField<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += (text.empty() ? "" : ", ") + name;
  }
  return text;
}

// %g keeps six significant digits and drops trailing zeros, so a float 0.1 widened to double still
// prints as 0.1, and 60 prints without decimals.
std::string number(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%g", value);
  return buffer;
}

// A rate of 20 Hz gives 50 ms. A rate of zero or less gives a zero period, meaning no waiting
// between cycles, and keeps the division away from zero.
Clock::duration periodOf(double rate_hz) {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(rate_hz > 0 ? 1.0 / rate_hz : 0.0));
}

// Sleeps until `until` in short steps; false if a stop was requested.
bool sleepUntil(Clock::time_point until) {
  while (Clock::now() < until) {
    if (StopSignal::requested()) return false;
    // Steps of at most 50 ms bound how long a stop request can go unnoticed during a long wait;
    // the last step is only as long as the time left.
    std::this_thread::sleep_for(std::min<Clock::duration>(
        until - Clock::now(), std::chrono::milliseconds(50)));
  }
  // Checked even when the deadline had already passed and the loop never ran, so a caller that is
  // running late still learns of a stop.
  return !StopSignal::requested();
}

constexpr std::chrono::milliseconds kFirstRetry{200};
constexpr std::chrono::milliseconds kLongestRetry{5000};

}  // namespace

// The codes count only when the failure came from the transport; the same code in another kind of
// failure is final. A call that ran into its deadline counts as a lost server too, so a timeout
// also leads publishOne() to reconnect.
bool CliCommands::serverGone(const ClientStatus& status) {
  return status.isTransport() &&
         (status.code() == grpc::StatusCode::UNAVAILABLE ||
          status.code() == grpc::StatusCode::DEADLINE_EXCEEDED);
}

// Works in integers and cuts rather than rounds: 1650 ms gives 1, then 650 / 100 = 6, so "1.6 s",
// and 1999 ms gives "1.9 s".
std::string CliCommands::secondsText(std::chrono::milliseconds wait) {
  return std::to_string(wait.count() / 1000) + "." +
         std::to_string(wait.count() % 1000 / 100) + " s";
}

ClientOptions CliCommands::clientOptions(const CliSettings& settings) {
  return optionsFor(settings);
}

// Settings and input are held by reference, so both must outlive this object. The client takes its
// server and options here, once; later changes to those settings do not go through this
// constructor again.
CliCommands::CliCommands(const CliSettings& settings, std::istream& input)
    : settings_(settings),
      input_(input),
      client_(settings.server, optionsFor(settings)) {}

std::string CliCommands::where() const {
  return "session " + std::to_string(settings_.session_id) + " at " +
         settings_.server;
}

int CliCommands::fail(const std::string& what, const ClientStatus& status) {
  return fail(what + ": " + escapeControl(status.toString()));
}

// The int overloads let a command write "return fail(...)". Helpers that return bool call fail()
// for its message, drop the 1 and return false, so their callers must not report the same failure
// again.
int CliCommands::fail(const std::string& what) {
  Console::err("kavomesh-cli: error: " + what);
  return 1;
}

// Sends the settings as proposals, with unset ones going out as their zero or empty defaults. The
// text output takes the rates, window sizes and modes from the response, not from the settings,
// because those are the values the session answered with.
int CliCommands::join() {
  JoinParams params;
  params.session_id = settings_.session_id;
  params.client_name = settings_.client_name;
  params.publish_channels.assign(settings_.publish_channels.begin(),
                                 settings_.publish_channels.end());
  params.subscribe_channels.assign(settings_.subscribe_channels.begin(),
                                   settings_.subscribe_channels.end());
  params.update_rate_hz = settings_.update_rate_hz;
  params.speed_ratio_threshold = settings_.speed_ratio_threshold;
  params.expected_clients = settings_.expected_clients;
  params.flow_control_window_size = settings_.flow_control_window_size;
  params.coupling_mode = settings_.coupling_mode;
  params.control_mode = settings_.control_mode;
  params.sync_window_size = settings_.sync_window_size;
  JoinSessionResponse response;
  ClientStatus status = client_.join(params, &response);
  if (!status.ok()) {
    return fail(
        "cannot join " + where() + " as " + quoted(settings_.client_name),
        status);
  }
  // JSON output is the whole response on one line, including fields at their default values, and
  // replaces the text summary entirely.
  if (settings_.json) {
    Console::out(FrameJson::toJson(response, /*every_field=*/true));
    return 0;
  }
  Console::out("joined session " + std::to_string(response.session_id()) +
               " as " + quoted(settings_.client_name) + ": " +
               std::to_string(response.client_count()) + " client(s) (" +
               joinNames(response.connected_clients()) + "), session " +
               (response.session_ready() ? "ready" : "not ready"));
  Console::out("  channels: " + joinNumbers(response.registered_channels()));
  Console::out(
      "  update_rate_hz " + number(response.update_rate_hz()) +
      ", speed_ratio_threshold " + number(response.speed_ratio_threshold()) +
      ", flow_control_window_size " +
      std::to_string(response.flow_control_window_size()) + ", coupling_mode " +
      quoted(response.coupling_mode()) + ", control_mode " +
      quoted(response.control_mode()) + ", sync_window_size " +
      std::to_string(response.sync_window_size()));
  return 0;
}

// Joins with just the settings' channel, in the publish or the subscribe list depending on the
// role; the other list stays at its default. The channel lists of the join subcommand are not used
// here.
bool CliCommands::enter(bool as_publisher) {
  // attach() gives no status to check, so with --no-join this step cannot fail; a session or
  // client name the server does not accept shows up only in a later call.
  if (settings_.no_join) {
    client_.attach(settings_.session_id, settings_.client_name);
    return true;
  }
  JoinParams params;
  params.session_id = settings_.session_id;
  params.client_name = settings_.client_name;
  (as_publisher ? params.publish_channels
                : params.subscribe_channels) = {settings_.channel_id};
  ClientStatus status = client_.join(params);
  if (status.ok()) return true;
  fail("cannot join " + where() + " as " + quoted(settings_.client_name) +
           (as_publisher ? " to publish on channel "
                         : " to subscribe to channel ") +
           std::to_string(settings_.channel_id),
       status);
  return false;
}

int CliCommands::publish() {
  DataFrame frame;
  // Options are checked before joining, so a malformed frame ends the command without touching the
  // session. Lines from standard input cannot be checked this early and are parsed one by one
  // after the join.
  if (!settings_.from_stdin && !frameFromOptions(&frame)) return 1;
  if (!enter(/*as_publisher=*/true)) return 1;
  // Has to follow enter(), since the poll inside needs the client to be joined or attached. The
  // frame's own sequence serves as the fallback.
  if (settings_.continue_sequence) {
    uint64_t sequence = 0;
    if (!continuedSequence(frame.sequence(), &sequence)) return 1;
    frame.set_sequence(sequence);
  }
  // The schedule starts after the join and the sequence lookup, so their duration is not counted
  // as missed cycles and the first frame goes out at once.
  next_cycle_ = Clock::now();
  return settings_.from_stdin ? publishFromInput() : publishCopies(frame);
}

bool CliCommands::frameFromOptions(DataFrame* frame) {
  std::string error;
  // A frame given as JSON takes precedence: when it is present, the separate frame options are not
  // read for building the frame.
  if (!settings_.frame_json.empty()) {
    if (FrameJson::parseFrame(settings_.frame_json, frame, &error)) return true;
    fail("--frame: not a valid frame: " + error);
    return false;
  }
  if (FrameBuilder::build(settings_.frame, frame, &error)) return true;
  fail(error);
  return false;
}

int CliCommands::publishFromInput() {
  std::string line;
  DataFrame frame;
  std::string error;
  for (uint64_t line_number = 1; std::getline(input_, line); ++line_number) {
    // Blank lines are skipped but still counted, because the loop header raises line_number, so an
    // error names the line as an editor would show it.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // A bad line ends the command with status 1; the frames from earlier lines have already been
    // published by then.
    if (!FrameJson::parseFrame(line, &frame, &error)) {
      return fail("standard input line " + std::to_string(line_number) +
                  ": not a valid frame: " + error);
    }
    pace();
    if (StopSignal::requested()) break;
    if (!publishOne(frame)) return 1;
  }
  return 0;
}

// Copies differ in sequence and sometimes in timestamp: starting at 10 with a count of 3, they
// carry 10, 11 and 12. A count of 0 publishes nothing and succeeds. The frame is taken by value so
// it can be altered for each copy.
int CliCommands::publishCopies(DataFrame frame) {
  // Saved first because the loop overwrites the frame's sequence; adding k to the live field would
  // make the steps grow.
  const uint64_t first_sequence = frame.sequence();
  // Only a frame built from options without a timestamp is stamped anew for each copy, after the
  // wait, so the time is that of sending. A given timestamp, or a JSON frame, is repeated
  // unchanged.
  const bool fresh_time =
      settings_.frame_json.empty() && !settings_.frame.timestamp;
  for (uint64_t k = 0; k < settings_.count; ++k) {
    pace();
    if (StopSignal::requested()) break;
    frame.set_sequence(first_sequence + k);
    if (fresh_time) frame.set_timestamp(wallClockMicros());
    if (!publishOne(frame)) return 1;
  }
  return 0;
}

void CliCommands::pace() {
  // Without a positive rate there are no cycles, so neither spacing nor an advised pause applies.
  if (settings_.rate_hz <= 0) return;
  const Clock::duration period = periodOf(settings_.rate_hz);
  // The result is ignored here; callers must check StopSignal after pace() and before publishing,
  // or one more frame would go out after a stop.
  sleepUntil(next_cycle_);
  next_cycle_ += period * (1 + pause_cycles_);
  pause_cycles_ = 0;
  // Drops missed cycles instead of catching up in a burst. At 10 Hz from time 0, if the first
  // answer takes 350 ms, the next cycle would be 200 ms, already past, and is moved up to the
  // present.
  if (next_cycle_ < Clock::now()) next_cycle_ = Clock::now();
}

bool CliCommands::continuedSequence(uint64_t otherwise, uint64_t* sequence) {
  // The session tells a client the sequence its peer acknowledged on a
  // channel in every answer; a poll under the publisher's name asks for it
  // without publishing (it takes no frames unless that name also
  // subscribes to the channel).
  SubscribeFrameResponse answer;
  ClientStatus status = client_.poll(settings_.channel_id, 1, &answer);
  if (!status.ok()) {
    fail("cannot read the last acknowledged sequence of channel " +
             std::to_string(settings_.channel_id) + " of " + where(),
         status);
    return false;
  }
  // Zero is read as nothing acknowledged yet and selects the fallback; an acknowledged 41 gives
  // 42.
  const uint64_t acked = answer.remote_acked_sequence();
  *sequence = acked > 0 ? acked + 1 : otherwise;
  return true;
}

// Each loss starts with a new Backoff, so waits grown during an earlier outage do not carry over.
// The wait comes before the first attempt, and a failed attempt replaces the status, so the next
// message shows the latest cause.
bool CliCommands::reconnect(const ClientStatus& lost) {
  Backoff backoff(kFirstRetry, kLongestRetry);
  ClientStatus status = lost;
  while (true) {
    const auto wait = backoff.next();
    Console::err("kavomesh-cli: lost " + where() + ": " + status.toString() +
                 "; reconnecting in " + secondsText(wait));
    if (!StopSignal::sleepUntil(Clock::now() + wait)) return false;
    status = client_.rejoin();
    if (status.ok()) break;
    // Any other refusal, such as the server answering but rejecting the join, would not change by
    // waiting, so it is reported and ends the loop.
    if (!serverGone(status)) {
      fail("cannot join " + where() + " again as " +
               quoted(settings_.client_name),
           status);
      return false;
    }
  }
  Console::err("kavomesh-cli: reconnected to " + where() +
               ", publishing on channel " +
               std::to_string(settings_.channel_id));
  return true;
}

bool CliCommands::publishOne(const DataFrame& frame) {
  PublishFrameResponse response;
  ClientStatus status = client_.publish(settings_.channel_id, frame, &response);
  // --no-join has no join of its own to repeat.
  const bool can_reconnect = !settings_.no_join && !settings_.no_reconnect;
  // A loop, not a single retry, because the server can vanish again between the rejoin and the
  // repeated publish. The same frame is sent again with its sequence unchanged.
  while (!status.ok() && can_reconnect && serverGone(status)) {
    // reconnect() returns false both for a stop and for a reported failure. A stop becomes true
    // here, so the caller's loop ends at its next check with status 0, although this frame was not
    // published.
    if (!reconnect(status)) return StopSignal::requested();
    status = client_.publish(settings_.channel_id, frame, &response);
  }
  if (!status.ok()) {
    fail("cannot publish sequence " + std::to_string(frame.sequence()) +
             " on channel " + std::to_string(settings_.channel_id) + " of " +
             where(),
         status);
    return false;
  }
  if (!settings_.quiet)
    Console::out(FrameJson::toJson(response, /*every_field=*/true));
  const FlowControlAction& advice = response.flow_control();
  if (advice.action() == FlowControlAction::PAUSE_CYCLES &&
      settings_.honor_pauses) {
    pause_cycles_ = advice.pause_cycles();
  }
  return true;
}

// Polls in cycles, printing frames and acknowledging them if asked, until a stop, the duration or
// the frame limit ends it.
int CliCommands::subscribe() {
  if (!enter(/*as_publisher=*/false)) return 1;
  const Clock::duration period = periodOf(settings_.poll_rate_hz);
  const Clock::time_point start = Clock::now();
  const bool bounded_time = settings_.duration_seconds > 0;
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(settings_.duration_seconds));
  uint64_t printed = 0;
  SubscribeFrameResponse response;
  for (Clock::time_point next = start; !StopSignal::requested();) {
    if (bounded_time && Clock::now() >= end) break;
    uint32_t max_count = settings_.max_count;
    if (settings_.frame_limit > 0) {
      // Take no frame that will not be printed: it would be lost to us.
      const uint64_t remaining = settings_.frame_limit - printed;
      // A max_count of 0 sets no cap of its own, so the remaining count takes its place. With a
      // limit of 10, 7 printed and a max_count of 5, the poll asks for 3. Remaining is never 0
      // here, as the loop ends once the limit is reached.
      if (max_count == 0 || max_count > remaining) {
        max_count =
            static_cast<uint32_t>(std::min<uint64_t>(remaining, UINT32_MAX));
      }
    }
    ClientStatus status =
        client_.poll(settings_.channel_id, max_count, &response);
    if (!status.ok()) {
      return fail("cannot poll channel " +
                      std::to_string(settings_.channel_id) + " of " + where(),
                  status);
    }
    for (const DataFrame& frame : response.frames()) {
      Console::out(FrameJson::toJson(frame));
    }
    printed += response.frames_size();
    // Acknowledges after printing, once per batch, with the last frame's sequence and the number
    // of frames received; an empty batch sends nothing.
    if (settings_.ack && response.frames_size() > 0) {
      const uint64_t last =
          response.frames(response.frames_size() - 1).sequence();
      status = client_.ack(settings_.channel_id, last,
                           static_cast<uint32_t>(response.frames_size()));
      if (!status.ok())
        return fail("cannot acknowledge sequence " + std::to_string(last),
                    status);
    }
    if (settings_.frame_limit > 0 && printed >= settings_.frame_limit) break;
    next += period;
    if (next < Clock::now()) next = Clock::now();
    // Shortens the last wait to the end time. Polling every 2 s for 3 s polls at 0 and 2, then
    // wakes at 3 and leaves without another poll.
    if (bounded_time && next > end) next = end;
    if (!sleepUntil(next)) break;
  }
  return 0;
}

int CliCommands::info() {
  client_.attach(settings_.session_id, settings_.client_name);
  GetChannelInfoResponse response;
  ClientStatus status = client_.channelInfo(settings_.channel_id, &response);
  const std::string what = "cannot read channel information of " + where();
  if (!status.ok()) return fail(what, status);
  // Channel 0 stands for all channels, so an empty answer is an error only when one particular
  // channel was asked for.
  if (settings_.channel_id != 0 && response.channels_size() == 0) {
    return fail(what + ": channel " + std::to_string(settings_.channel_id) +
                " not found");
  }
  if (settings_.json) {
    Console::out(FrameJson::toJson(response, /*every_field=*/true));
    return 0;
  }
  if (response.channels_size() == 0) {
    Console::out("session " + std::to_string(settings_.session_id) +
                 ": no channels");
    return 0;
  }
  // The column widths are minimums. Even with 10-digit numbers a row takes 44 characters plus the
  // terminator, so it fits.
  char line[96];
  std::string table = "session " + std::to_string(settings_.session_id) + ":\n";
  std::snprintf(line, sizeof(line), "%10s %10s %11s %8s", "channel",
                "publishers", "subscribers", "queued");
  table += line;
  for (const ChannelInfo& channel : response.channels()) {
    // Each row begins with its line break, so the finished table has none at its end and goes out
    // in a single call.
    std::snprintf(line, sizeof(line), "\n%10u %10u %11u %8u",
                  channel.channel_id(), channel.publisher_count(),
                  channel.subscriber_count(), channel.queue_size());
    table += line;
  }
  Console::out(table);
  return 0;
}

// The sequence and count come straight from the settings; nothing here compares them with frames
// actually received.
int CliCommands::ack() {
  client_.attach(settings_.session_id, settings_.client_name);
  ClientStatus status = client_.ack(
      settings_.channel_id, settings_.acked_sequence, settings_.received_count);
  const std::string what =
      "sequence " + std::to_string(settings_.acked_sequence) + " on channel " +
      std::to_string(settings_.channel_id) + " of " + where() + " as " +
      quoted(settings_.client_name);
  if (!status.ok()) return fail("cannot acknowledge " + what, status);
  Console::out("acknowledged " + what);
  return 0;
}

// Success means the request was accepted; the command does not wait for the I-frame itself.
int CliCommands::iframe() {
  client_.attach(settings_.session_id, settings_.client_name);
  ClientStatus status = client_.requestIFrame(settings_.channel_id);
  const std::string what = "an I-frame on channel " +
                           std::to_string(settings_.channel_id) + " of " +
                           where();
  if (!status.ok()) return fail("cannot request " + what, status);
  Console::out("requested " + what);
  return 0;
}

}  // namespace kavo
