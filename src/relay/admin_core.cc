/*
 * Answers the operator's calls by turning session manager data into protobuf messages and by
 * running taps on live sessions. A listing takes detail snapshots from the manager, copies the
 * plain fields here and leaves waits, delivery paths and pauses to AdminStateFill. An unsubscribe
 * changes the manager first and then ends the matching open stream. A watch goes through
 * openWatch, which yields a watcher or a reason for refusal, and a watcher obtained there has to
 * be given back to the hub, by watch itself or through closeWatch.
 */
#include "relay/admin_core.h"

#include <absl/strings/numbers.h>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "relay/admin_state_fill.h"
#include "relay/frame_stream.h"

namespace kavo {
namespace {

// Appends to the repeated fields, so the message must be fresh: filling the same one twice would
// list the publishers and subscribers twice.
void fillChannel(const ChannelDetail& detail, ChannelState* channel) {
  channel->set_channel_id(detail.channel_id);
  channel->set_channel_type(detail.channel_type);
  channel->set_data_type(detail.data_type);
  channel->set_queue_size(static_cast<uint32_t>(detail.queue_size));
  channel->set_frames_published(detail.frames_published);
  channel->set_frames_delivered(detail.frames_delivered);
  channel->set_frames_dropped(detail.frames_dropped);
  for (const std::string& name : detail.publishers) {
    channel->add_publishers(name);
  }
  // The name and backlog are set for any subscriber; the helper adds the receiving details when a
  // delivery path is known and otherwise leaves them at their defaults.
  for (const SubscriberBacklog& subscriber : detail.subscribers) {
    SubscriberState* state = channel->add_subscribers();
    state->set_client_name(subscriber.client_name);
    state->set_backlog(subscriber.backlog);
    AdminStateFill::fillSubscriber(subscriber, state);
  }
  AdminStateFill::fillChannel(detail, channel);
}

// Expects an empty message, as add_sessions gives, because clients and channels are appended. The
// nested messages are owned by their parent, so the pointers used here need no freeing.
void fillSession(const SessionDetail& detail, SessionState* session) {
  session->set_session_id(detail.session_id);
  session->set_created_at_us(detail.created_at);
  session->set_last_activity_us(detail.last_activity);
  session->set_update_rate_hz(detail.update_rate_hz);
  session->set_flow_control_window_size(detail.flow_control_window_size);
  session->set_speed_ratio_threshold(detail.speed_ratio_threshold);
  session->set_expected_clients(detail.expected_clients);
  session->set_session_ready(detail.session_ready);
  session->set_coupling_mode(detail.coupling_mode);
  session->set_control_mode(detail.control_mode);
  session->set_sync_window_size(detail.sync_window_size);
  for (const ClientSummary& summary : detail.clients) {
    ClientState* client = session->add_clients();
    // Must come before fillClient below, which reads the name back from this message to look up
    // the client's pauses. With the name unset the lookup would use an empty string.
    client->set_client_name(summary.client_name);
    for (uint32_t id : summary.publish_channels) {
      client->add_publish_channels(id);
    }
    for (uint32_t id : summary.subscribe_channels) {
      client->add_subscribe_channels(id);
    }
    AdminStateFill::fillClient(detail, client);
  }
  for (const ChannelDetail& channel : detail.channels) {
    fillChannel(channel, session->add_channels());
  }
}

// The switch has no default, so compilers can warn when a new outcome lacks a text. Success falls
// through to the empty string, which the response carries as its error.
const char* unsubscribeError(UnsubscribeResult::Outcome outcome) {
  switch (outcome) {
    case UnsubscribeResult::Outcome::kSessionNotFound:
      return "Session not found";
    case UnsubscribeResult::Outcome::kChannelNotFound:
      return "Channel not found";
    case UnsubscribeResult::Outcome::kNotSubscribed:
      return "Client not subscribed to channel";
    case UnsubscribeResult::Outcome::kDone:
      break;
  }
  return "";
}

}  // namespace

// The page size is raised to at least 1. With 0, a listing would fetch one session, see that 1
// exceeds 0, hand out that session's id as the next token and return an empty page, so a client
// following tokens would loop forever.
AdminCore::AdminCore(SessionManager& sessions, WatchHub& hub,
                     StreamRegistry& streams, std::chrono::milliseconds poll,
                     uint32_t max_page_size)
    : sessions_(sessions),
      hub_(hub),
      streams_(streams),
      poll_(poll),
      max_page_size_(std::max<uint32_t>(max_page_size, 1)) {}

// Keeps no cursor between calls: the token alone says where to go on, so sessions may come and go
// between pages.
absl::Status AdminCore::listSessions(const ListSessionsRequest& request,
                                     ListSessionsResponse* response) {
  // The token is the id of the first session of the next page.
  uint32_t from = 0;
  // An empty token starts from id 0. Text that is not a number, or a number too large for 32 bits,
  // is refused before anything is written to the response.
  if (!request.page_token().empty() &&
      !absl::SimpleAtoi(request.page_token(), &from)) {
    return absl::InvalidArgumentError("Invalid page_token");
  }
  std::optional<uint32_t> only;
  // Id 0 stands for no filter, so a session numbered 0 cannot be asked for by itself.
  if (request.session_id() != 0) only = request.session_id();
  // Set even when no session matches, so a client can read the bucket bounds from any successful
  // answer.
  AdminStateFill::fillBounds(response);
  // A request for 0 gets the largest page and a larger request is cut down to it: with a maximum
  // of 100, both 0 and 500 give 100.
  const uint32_t page = request.page_size() == 0
                            ? max_page_size_
                            : std::min(request.page_size(), max_page_size_);
  // One more than the page tells whether another page follows.
  std::vector<SessionDetail> details =
      sessions_.describeSessions(only, from, size_t{page} + 1);
  // With a page of 2 and sessions 3, 5 and 9, three details come back: 9 becomes the token and is
  // dropped, 3 and 5 are sent. The id has to be read before pop_back destroys the entry.
  if (details.size() > page) {
    response->set_next_page_token(std::to_string(details[page].session_id));
    details.pop_back();
  }
  for (const SessionDetail& detail : details) {
    fillSession(detail, response->add_sessions());
  }
  return absl::OkStatus();
}

// The subscription is removed before the stream is looked up. A failed outcome returns early, so a
// stream that may be open under the same key is left running.
void AdminCore::unsubscribe(const UnsubscribeRequest& request,
                            UnsubscribeResponse* response) {
  const UnsubscribeResult result = sessions_.unsubscribe(
      request.session_id(), request.channel_id(), request.client_name());
  response->set_success(result.outcome == UnsubscribeResult::Outcome::kDone);
  response->set_error(unsubscribeError(result.outcome));
  response->set_frames_released(result.frames_released);
  if (result.outcome != UnsubscribeResult::Outcome::kDone) return;
  // The stream would stay open and silent, and keep its session alive.
  if (std::shared_ptr<FrameStream> stream =
          streams_.find({request.session_id(), request.channel_id(),
                         request.client_name()})) {
    stream->end(absl::FailedPreconditionError(kUnsubscribed),
                "unsubscribed by an operator");
  }
}

// Tests run from cheapest to costliest, and the first that fails decides the refusal.
AdminCore::OpenedWatch AdminCore::openWatch(
    const WatchSessionRequest& request) {
  OpenedWatch opened;
  // Checked before the set is built: a request may carry millions of ids.
  if (static_cast<size_t>(request.channel_ids_size()) >
      sessions_.limits().max_channels_per_session) {
    opened.refusal = WatchEnd::kTooManyChannels;
    return opened;
  }
  // The session can still be removed between this test and the tap below; the watch loop therefore
  // looks for it again while it waits.
  if (!sessions_.findSession(request.session_id())) {
    opened.refusal = WatchEnd::kSessionNotFound;
    return opened;
  }
  // The set merges repeated ids, but the limit above counts them as sent: with a limit of 4, five
  // copies of one id are refused.
  opened.watcher = hub_.watch(request.session_id(),
                              std::set<uint32_t>(request.channel_ids().begin(),
                                                 request.channel_ids().end()));
  if (!opened.watcher) opened.refusal = WatchEnd::kTooManyTaps;
  return opened;
}

void AdminCore::closeWatch(const std::shared_ptr<SessionWatcher>& watcher) {
  hub_.unwatch(watcher);
}

// Ends that are not refusals, such as a cancelled watch or a failed write, give an empty text.
std::string AdminCore::refusalText(WatchEnd refusal) const {
  switch (refusal) {
    case WatchEnd::kSessionNotFound:
      return "Session not found";
    case WatchEnd::kTooManyChannels:
      return "Too many channel ids: channel.max_channels_per_session is " +
             std::to_string(sessions_.limits().max_channels_per_session);
    case WatchEnd::kTooManyTaps: {
      const WatchLimits& limits = hub_.limits();
      return "Too many taps: limits.max_taps_per_session is " +
             std::to_string(limits.max_per_session) + ", limits.max_taps is " +
             std::to_string(limits.max_total);
    }
    default:
      return "";
  }
}

// Runs on the caller's thread and calls both functions there, so a slow write delays the reading
// of the next frame.
AdminCore::WatchEnd AdminCore::watch(
    const WatchSessionRequest& request, const std::function<bool()>& cancelled,
    const std::function<bool(const WatchedFrame&)>& write) {
  const uint32_t session_id = request.session_id();
  OpenedWatch opened = openWatch(request);
  if (!opened.watcher) return opened.refusal;
  const std::shared_ptr<SessionWatcher> watcher = std::move(opened.watcher);
  // Holds for the one way out of the loop without a break, when cancelled answers true.
  WatchEnd end = WatchEnd::kCancelled;
  WatchedFrame message;
  while (!cancelled()) {
    // The wait is bounded so that an idle session still lets the loop test for cancellation, about
    // five times a second at the default 200 ms.
    std::optional<SessionWatcher::Item> item = watcher->next(poll_);
    if (!item) {
      // Tested only when no item came, so frames already waiting in the watcher are written before
      // the end is reported.
      if (watcher->sessionGone() || !sessions_.findSession(session_id)) {
        end = WatchEnd::kSessionGone;
        break;
      }
      continue;
    }
    // One message is reused for the whole watch; clearing it keeps fields of the previous frame
    // from leaking into this one.
    message.Clear();
    message.set_channel_id(item->channel_id);
    message.set_publisher(item->publisher);
    // Bytes of this server's own encoding: they always parse.
    message.mutable_frame()->ParseFromString(*item->payload);
    message.set_frames_lost(item->lost_before);
    if (!write(message)) {
      end = WatchEnd::kWriteFailed;
      break;
    }
  }
  // Each end of the loop comes through here, which gives the tap back so that it no longer counts
  // against the limits.
  hub_.unwatch(watcher);
  return end;
}

}  // namespace kavo
