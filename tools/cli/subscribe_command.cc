/*
 * Streams frames from one or more channels to the console and keeps going across lost connections.
 * run makes a client for each attempt, enters the session and calls subscribeRound, which opens
 * one subscription per channel and polls until a stream ends, a limit is reached or a stop is
 * requested. The subscriptions hand their messages to deliver, which prints and acknowledges
 * frames and sets done_ to end the round. printed_, done_ and start_ last across rounds, so the
 * frame limit and the duration cover the whole command and not each connection.
 */
#include "cli/subscribe_command.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/backoff.h"
#include "cli/stop_signal.h"
#include "client/frame_json.h"
#include "common/console.h"
#include "common/text_escape.h"

namespace kavo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kFirstRetry{200};
constexpr std::chrono::milliseconds kLongestRetry{5000};

bool serverGone(const ClientStatus& status) {
  return CliCommands::serverGone(status);
}

std::string secondsText(std::chrono::milliseconds wait) {
  return CliCommands::secondsText(wait);
}

// A hint for the one failure a user can mend by choosing the other path.
std::string hintFor(const ClientStatus& status) {
  return status.code() == grpc::StatusCode::UNIMPLEMENTED
             ? "; use --poll with a server that does not stream"
             : "";
}

// A frame printed with --verbose: its channel, its publisher when the
// server named it (older servers do not), and the frame.
std::string verboseLine(uint32_t channel_id,
                        const SubscribeFrameResponse& message, int index,
                        const std::string& frame_json) {
  std::string line = "{\"channel_id\":" + std::to_string(channel_id);
  // Publishers run parallel to frames by index; when the list is shorter, the field is left out.
  if (index < message.publishers_size()) {
    // A name is the client's own bytes: invalid UTF-8 is replaced rather
    // than failing the line.
    line += ",\"publisher\":" +
            nlohmann::json(message.publishers(index))
                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return line + ",\"frame\":" + frame_json + "}";
}

}  // namespace

SubscribeCommand::SubscribeCommand(const CliSettings& settings,
                                   CliCommands& commands)
    : settings_(settings), commands_(commands) {
  // The list wins when it is given; otherwise the single channel id is used, so channels_ is not
  // empty and subscribeRound can call front().
  channels_ = settings.channel_ids;
  if (channels_.empty()) channels_.push_back(settings.channel_id);
}

std::string SubscribeCommand::channelsText() const {
  std::string text = channels_.size() > 1 ? "channels " : "channel ";
  for (size_t i = 0; i < channels_.size(); ++i) {
    text += (i > 0 ? "," : "") + std::to_string(channels_[i]);
  }
  return text;
}

uint32_t SubscribeCommand::streamMaxCount() const {
  uint32_t max_count = settings_.max_count;
  // A max_count of 0 counts as no limit here, so the frame limit replaces it. With a frame limit
  // of 5, a max_count of 0 or 10 becomes 5, while 3 stays 3.
  if (settings_.frame_limit > 0 &&
      (max_count == 0 || max_count > settings_.frame_limit)) {
    // The limit can be wider than 32 bits, so it is clamped rather than wrapped to a small number.
    max_count = static_cast<uint32_t>(
        std::min<uint64_t>(settings_.frame_limit, UINT32_MAX));
  }
  return max_count;
}

ClientStatus SubscribeCommand::enter(KavoClient& client) {
  // Nothing is joined on this path, so it reports success at once.
  if (settings_.no_join) {
    client.attach(settings_.session_id, settings_.client_name);
    return ClientStatus();
  }
  // A later attempt joins with the parameters settled by the first successful answer instead of
  // negotiating afresh.
  if (negotiated_) return client.join(*negotiated_);
  JoinParams params;
  params.session_id = settings_.session_id;
  params.client_name = settings_.client_name;
  params.subscribe_channels.assign(channels_.begin(), channels_.end());
  JoinSessionResponse answer;
  ClientStatus status = client.join(params, &answer);
  if (status.ok()) negotiated_ = params.negotiatedBy(answer);
  return status;
}

// Called from the callbacks of all channels, which share printed_, done_ and the acknowledgement
// failure; hence the atomic operations on them.
void SubscribeCommand::deliver(KavoClient& client, uint32_t channel_id,
                               const SubscribeFrameResponse& message) {
  const uint64_t limit = settings_.frame_limit;
  uint64_t last_sequence = 0;
  uint32_t taken = 0;
  for (int index = 0; index < message.frames_size(); ++index) {
    const DataFrame& frame = message.frames(index);
    // Another channel may have reached the limit or failed an acknowledgement while this message
    // was being printed.
    if (done_.load()) break;
    // Claims a place among the --count frames before printing.
    if (limit > 0 && printed_.fetch_add(1) >= limit) break;
    // Keeps the count going without a limit; with one, the line above has already counted the
    // frame.
    if (limit == 0) printed_.fetch_add(1);
    const std::string json = FrameJson::toJson(frame);
    Console::out(settings_.verbose
                     ? verboseLine(channel_id, message, index, json)
                     : json);
    // Moves on only for printed frames, so the acknowledgement below names the last frame shown
    // and leaves out those cut off by the limit.
    last_sequence = frame.sequence();
    ++taken;
  }
  if (settings_.ack && taken > 0) {
    ClientStatus status = client.ack(channel_id, last_sequence, taken);
    bool first = false;
    // The exchange lets just the first failure through, so a later one on another channel cannot
    // overwrite its status and sequence.
    if (!status.ok() && ack_failed_.compare_exchange_strong(first, true)) {
      ack_failure_ = status;
      failed_ack_ = last_sequence;
      done_.store(true);
    }
  }
  // Claims beyond the limit are counted too, so printed_ can pass it. With a limit of 3, fetch_add
  // returns 0, 1 and 2 for printed frames and 3 for one that is dropped, leaving 4.
  if (limit > 0 && printed_.load() >= limit) done_.store(true);
}

// Ends as kFinished on a limit, a stop or a clean end of stream, as kLost with `lost` set when
// reconnecting makes sense, and as kFailed after printing the error itself.
SubscribeCommand::RoundEnd SubscribeCommand::subscribeRound(
    KavoClient& client, ClientStatus* lost) {
  std::vector<std::unique_ptr<FrameSubscription>> subscriptions;
  for (uint32_t channel_id : channels_) {
    subscriptions.push_back(client.subscribe(
        channel_id, streamMaxCount(),
        [this, &client, channel_id](const SubscribeFrameResponse& message) {
          if (!done_.load()) deliver(client, channel_id, message);
        }));
  }
  const bool bounded_time = settings_.duration_seconds > 0;
  // Measured from the start of run, so reconnecting does not extend the duration.
  const Clock::time_point end =
      start_ + std::chrono::duration_cast<Clock::duration>(
                   std::chrono::duration<double>(settings_.duration_seconds));
  bool any_ended = false;
  while (!any_ended) {
    for (const auto& subscription : subscriptions) {
      any_ended = any_ended || subscription->ended();
    }
    if (done_.load() || StopSignal::requested()) break;
    if (bounded_time && Clock::now() >= end) break;
    // Waits on the first subscription only, for 20 ms at most, so that the end of another one, the
    // deadline or a stop is noticed soon as well.
    subscriptions.front()->waitForEnd(std::chrono::milliseconds(20));
  }
  const bool finished = !any_ended;
  // The first subscription that ended on its own says how the round ended.
  ClientStatus first_failure;
  uint32_t failed_channel = 0;
  for (size_t i = 0; i < subscriptions.size(); ++i) {
    // Asked before close, so that a stream closed here is not taken for one that ended by itself.
    const bool ended_itself = subscriptions[i]->ended();
    ClientStatus status = subscriptions[i]->close();
    if (ended_itself && !status.ok() && first_failure.ok()) {
      first_failure = status;
      failed_channel = channels_[i];
    }
  }
  // Reaching the frame limit outranks a failure that comes in at the same moment, so a completed
  // count is not reported as an error.
  if (finished || first_failure.ok() || done_.load())
    return RoundEnd::kFinished;
  if (serverGone(first_failure) && !settings_.no_reconnect) {
    *lost = first_failure;
    return RoundEnd::kLost;
  }
  commands_.fail("stream of channel " + std::to_string(failed_channel) +
                 " of " + commands_.where() +
                 " ended: " + escapeControl(first_failure.toString()) +
                 hintFor(first_failure));
  return RoundEnd::kFailed;
}

// False means there is no point in retrying: the time is up or a stop was requested.
bool SubscribeCommand::waitBeforeRetry(std::chrono::milliseconds wait) const {
  Clock::time_point until = Clock::now() + wait;
  if (settings_.duration_seconds > 0) {
    const Clock::time_point end =
        start_ + std::chrono::duration_cast<Clock::duration>(
                     std::chrono::duration<double>(settings_.duration_seconds));
    // With a duration of 10 s, 9 s gone and a wait of 2 s, the retry would fall at 11 s; this
    // sleeps to the 10 s mark and gives up.
    if (until >= end) {
      StopSignal::sleepUntil(end);
      return false;
    }
  }
  return StopSignal::sleepUntil(until);
}

int SubscribeCommand::run() {
  start_ = Clock::now();
  Backoff backoff(kFirstRetry, kLongestRetry);
  bool connected_before = false;
  while (true) {
    // Built anew for each attempt, so nothing of a lost connection is carried over except what
    // this object keeps.
    KavoClient client(settings_.server, CliCommands::clientOptions(settings_));
    ClientStatus status = enter(client);
    if (!status.ok()) {
      const std::string what = "cannot join " + commands_.where() + " as '" +
                               settings_.client_name + "' to subscribe to " +
                               channelsText();
      // A server that was never reached, or a refusal, is not waited for.
      if (!connected_before || !serverGone(status)) {
        return commands_.fail(what, status);
      }
      const auto wait = backoff.next();
      Console::err("kavomesh-cli: " + what + ": " +
                   escapeControl(status.toString()) + "; trying again in " +
                   secondsText(wait));
      // Running out of time or being interrupted while waiting is a normal end, not an error.
      if (!waitBeforeRetry(wait)) return 0;
      continue;
    }
    if (connected_before) {
      Console::err("kavomesh-cli: reconnected to " + commands_.where() +
                   ", subscribed to " + channelsText());
    }
    connected_before = true;
    // A successful join starts the waits over, so a later loss does not inherit the long waits of
    // an earlier one.
    backoff.reset();
    ClientStatus lost;
    const RoundEnd end = subscribeRound(client, &lost);
    // subscribeRound has already printed the error line.
    if (end == RoundEnd::kFailed) return 1;
    if (end == RoundEnd::kFinished) break;
    const auto wait = backoff.next();
    Console::err("kavomesh-cli: lost " + commands_.where() + ": " +
                 escapeControl(lost.toString()) + "; reconnecting in " +
                 secondsText(wait));
    if (!waitBeforeRetry(wait)) break;
  }
  // A failed acknowledgement sets done_, which makes the round look finished; this check is what
  // turns it into an error status.
  if (ack_failed_.load()) {
    return commands_.fail(
        "cannot acknowledge sequence " + std::to_string(failed_ack_),
        ack_failure_);
  }
  return 0;
}

}  // namespace kavo
