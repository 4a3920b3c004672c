/*
 * Runs the operator calls of AdminClient and turns their answers into console output: session
 * snapshots as indented text or JSON, watched frames as JSON lines, a removed subscription as a
 * one-line summary. The text is built from nested string functions, where a session appends its
 * channels and a channel its publishers and subscribers; none of them ends with a newline, so
 * separators are placed in front. Calls that fail go through one helper that prints the error and
 * yields exit status 1.
 */
#include "cli/admin_commands.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "cli/stop_signal.h"
#include "client/frame_json.h"
#include "common/console.h"
#include "common/text_escape.h"

namespace kavo {
namespace {

using Clock = std::chrono::steady_clock;

// Division cuts the microseconds to whole seconds, so 1500000 counts as second 1; the result is
// shown in the process's local time zone, not in UTC.
std::string localTime(int64_t micros) {
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// Joins the ids with commas in the order given. An empty list becomes "-", so that "publishes" and
// "subscribes" in the client line are still followed by a word.
std::string joinIds(const google::protobuf::RepeatedField<uint32_t>& ids) {
  std::string text;
  for (uint32_t id : ids)
    text += (text.empty() ? "" : ",") + std::to_string(id);
  return text.empty() ? "-" : text;
}

// %g keeps six significant digits and drops trailing zeros: 60.0 prints as "60" and 0.25 as
// "0.25".
std::string formatNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", value);
  return text;
}

// The unit follows the size of the wait: 0.00025 prints as "250us", 0.0012 as "1.20ms" and 2.5 as
// "2.50s".
std::string waitText(double seconds) {
  char text[32];
  if (seconds < 0.001) {
    std::snprintf(text, sizeof(text), "%.0fus", seconds * 1e6);
  } else if (seconds < 1) {
    std::snprintf(text, sizeof(text), "%.2fms", seconds * 1e3);
  } else {
    std::snprintf(text, sizeof(text), "%.2fs", seconds);
  }
  return text;
}

// ", wait p50 1.20ms p99 8.00ms (stream 120, poll 4 frames)", or nothing
// before the first delivery.
std::string describeWaits(const ChannelState& channel) {
  std::string paths;
  for (const FrameWaits& waits : channel.waits()) {
    // Paths that delivered nothing are left out. If that leaves no path at all, the percentiles
    // are dropped as well, since they would describe no frames.
    if (waits.frames() == 0) continue;
    paths += (paths.empty() ? "" : ", ") + waits.path() + " " +
             std::to_string(waits.frames());
  }
  if (paths.empty()) return "";
  return ", wait p50 " + waitText(channel.wait_p50_seconds()) + " p99 " +
         waitText(channel.wait_p99_seconds()) + " (" + paths + " frames)";
}

// Starts with its own newline, so describeChannel can append it directly. An empty delivery path
// also leaves out both times.
std::string describeSubscriber(const SubscriberState& subscriber) {
  std::string text =
      "\n    subscriber '" + escapeControl(subscriber.client_name()) +
      "': " + std::to_string(subscriber.backlog()) + " frames not taken";
  if (!subscriber.delivery_path().empty()) {
    text += ", receives by " + subscriber.delivery_path() + " since " +
            localTime(subscriber.receiving_since_us()) + ", last took " +
            localTime(subscriber.last_take_us());
  }
  return text;
}

// The counters share one line, with names and subscribers indented below it. Unlike
// describeSubscriber, the result has no leading newline; describeSession adds it.
std::string describeChannel(const ChannelState& channel) {
  std::string text =
      "  channel " + std::to_string(channel.channel_id()) + " (" +
      ChannelType_Name(channel.channel_type()) + ", " +
      DataType_Name(channel.data_type()) + "): queued " +
      std::to_string(channel.queue_size()) + " of " +
      std::to_string(channel.capacity()) + ", published " +
      std::to_string(channel.frames_published()) + ", delivered " +
      std::to_string(channel.frames_delivered()) + ", dropped " +
      std::to_string(channel.frames_dropped()) + describeWaits(channel);
  for (const std::string& name : channel.publishers()) {
    text += "\n    publisher '" + escapeControl(name) + "'";
  }
  for (const SubscriberState& subscriber : channel.subscribers()) {
    text += describeSubscriber(subscriber);
  }
  return text;
}

std::string describeSession(const SessionState& session) {
  std::string text =
      "session " + std::to_string(session.session_id()) + ": " +
      std::to_string(session.clients_size()) + " clients, " +
      std::to_string(session.channels_size()) + " channels, " +
      (session.session_ready() ? "ready" : "not ready") + ", created " +
      localTime(session.created_at_us()) + ", last activity " +
      localTime(session.last_activity_us()) +
      "\n  negotiated: update_rate_hz " +
      formatNumber(session.update_rate_hz()) + ", window " +
      std::to_string(session.flow_control_window_size()) +
      ", speed_ratio_threshold " +
      formatNumber(session.speed_ratio_threshold()) + ", expected_clients " +
      std::to_string(session.expected_clients()) + ", coupling_mode '" +
      escapeControl(session.coupling_mode()) + "', control_mode '" +
      escapeControl(session.control_mode()) + "', sync_window " +
      std::to_string(session.sync_window_size());
  for (const ClientState& client : session.clients()) {
    text += "\n  client '" + escapeControl(client.client_name()) +
            "': publishes " + joinIds(client.publish_channels()) +
            ", subscribes " + joinIds(client.subscribe_channels());
    // The time and cycle count of the last pause are shown only when at least one pause was
    // advised.
    if (client.pauses_advised() > 0) {
      text += ", told to pause " + std::to_string(client.pauses_advised()) +
              " times (last " + localTime(client.last_pause_at_us()) + ", " +
              std::to_string(client.last_pause_cycles()) + " cycles)";
    }
  }
  for (const ChannelState& channel : session.channels()) {
    text += "\n" + describeChannel(channel);
  }
  return text;
}

}  // namespace

// The settings are kept by reference and must outlive this object. The timeout is cut to whole
// milliseconds: 1.5 seconds become 1500.
AdminCommands::AdminCommands(const CliSettings& settings)
    : settings_(settings),
      client_(settings.server,
              std::chrono::milliseconds(
                  static_cast<int64_t>(settings.timeout_seconds * 1000)),
              settings.security) {}

int AdminCommands::sessions() {
  ListSessionsResponse response;
  const ClientStatus status =
      client_.listSessions(settings_.session_id, &response);
  if (!status.ok()) {
    return fail("cannot list the sessions at " + settings_.server, status);
  }
  // This comes before the check for an empty list, so that --json prints JSON even when no session
  // matched.
  if (settings_.json) {
    Console::out(FrameJson::toJson(response, /*every_field=*/true));
    return 0;
  }
  // An empty list is a valid answer, not a failure: the status stays 0. Session id 0 means no
  // filter was given, which decides the wording.
  if (response.sessions_size() == 0) {
    Console::out(settings_.session_id == 0
                     ? "no live sessions"
                     : "session " + std::to_string(settings_.session_id) +
                           ": not found");
    return 0;
  }
  std::string text;
  for (const SessionState& session : response.sessions()) {
    text += (text.empty() ? "" : "\n") + describeSession(session);
  }
  Console::out(text);
  return 0;
}

int AdminCommands::watch() {
  // Taken before the call, so time spent connecting counts towards --duration. The steady clock
  // keeps the limit unaffected by changes to the system time.
  const auto started = Clock::now();
  const auto limit = std::chrono::duration<double>(settings_.duration_seconds);
  uint64_t seen = 0;
  const ClientStatus status = client_.watch(
      settings_.session_id, settings_.watch_channels,
      [&](const WatchedFrame& frame) {
        Console::out(FrameJson::toJson(frame));
        ++seen;
        // The frame is printed and counted before this test: with a limit of 3, the third frame is
        // still printed and the result is then false. A limit of 0 never ends the watch.
        return settings_.frame_limit == 0 || seen < settings_.frame_limit;
      },
      [&] {
        // Stops on an interrupt or once the duration has passed; a duration of 0 sets no time
        // limit. CliApp::run installs the StopSignal handler before this command starts.
        return StopSignal::requested() || (settings_.duration_seconds > 0 &&
                                           Clock::now() - started >= limit);
      });
  if (!status.ok()) {
    return fail("cannot watch session " + std::to_string(settings_.session_id) +
                    " at " + settings_.server,
                status);
  }
  return 0;
}

int AdminCommands::unsubscribe() {
  UnsubscribeResponse response;
  const ClientStatus status =
      client_.unsubscribe(settings_.session_id, settings_.channel_id,
                          settings_.client_name, &response);
  // Built once because the error line and the success line name the same subscription.
  const std::string what = "'" + settings_.client_name + "' on channel " +
                           std::to_string(settings_.channel_id) +
                           " of session " +
                           std::to_string(settings_.session_id);
  if (!status.ok()) return fail("cannot unsubscribe " + what, status);
  Console::out("unsubscribed " + what + ": " +
               std::to_string(response.frames_released()) +
               " queued frames released");
  return 0;
}

// Returns 1 so that callers can report and leave in one statement. The status text goes through
// escapeControl before it is printed.
int AdminCommands::fail(const std::string& what, const ClientStatus& status) {
  Console::err("kavomesh-cli: error: " + what + ": " +
               escapeControl(status.toString()));
  return 1;
}

}  // namespace kavo
