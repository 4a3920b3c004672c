/*
 * Carries out the forwarder calls on their messages: joining, publishing, pulling frames and
 * acknowledging. A published frame passes from the request into one shared buffer, through the
 * session manager into the channel's queue, and out again in deliverFrames, which serves pulls and
 * takes the delivery path as an argument for other callers. Failures are reported inside the
 * response, with success false and a text, rather than as a call status. Statistics and watchers
 * are optional and skipped when null, and the acknowledged number in both answers comes from the
 * other client of the session.
 */
#include "relay/forwarder_core.h"

#include <memory>
#include <utility>
#include <vector>

#include "common/console.h"
#include "common/text_escape.h"
#include "relay/frame_bytes.h"

namespace kavo {
namespace {

constexpr char kSessionNotFound[] = "Session not found";
constexpr char kChannelNotFound[] = "Channel not found";
constexpr char kNotPublisher[] =
    "Failed to enqueue data - publisher not registered";

std::vector<uint32_t> channelIds(
    const google::protobuf::RepeatedPtrField<ChannelConfig>& configs) {
  std::vector<uint32_t> ids;
  ids.reserve(configs.size());
  for (const ChannelConfig& config : configs) {
    ids.push_back(config.channel_id());
  }
  return ids;
}

// Works for any response with success and error fields. It returns void so that callers can write
// it as their return statement and leave in one step.
template <typename Response>
void fail(Response* response, std::string error) {
  response->set_success(false);
  response->set_error(std::move(error));
}

}  // namespace

// Keeps references and plain pointers without owning them, so the manager and any collector or hub
// passed in must outlive the core.
ForwarderCore::ForwarderCore(SessionManager& sessions, StatsCollector* stats,
                             WatchHub* watchers)
    : sessions_(sessions), stats_(stats), watchers_(watchers) {}

// The ids are taken from the request, not from the answer, so a refused join is recorded with the
// channels the client asked for.
void ForwarderCore::joinSession(const JoinSessionRequest& request,
                                JoinSessionResponse* response) {
  *response = sessions_.joinSession(request);
  // Every join that gets this far is recorded, refused ones included.
  if (stats_ != nullptr) {
    stats_->recordClientJoin(request.session_id(), request.client_name(),
                             channelIds(request.publish_channels()),
                             channelIds(request.subscribe_channels()));
  }
}

void ForwarderCore::getChannelInfo(const GetChannelInfoRequest& request,
                                   GetChannelInfoResponse* response) {
  *response =
      sessions_.getChannelInfo(request.session_id(), request.channel_id());
}

void ForwarderCore::requestIFrame(const RequestIFrameRequest& request,
                                  RequestIFrameResponse* response) {
  // Only checks that the channel exists; nothing is passed on.
  const SessionManager::ChannelLookup found =
      sessions_.lookupChannel(request.session_id(), request.channel_id());
  // The session is tested first: a missing session also has no channel, and the other order would
  // report the wrong cause.
  if (!found.session_found) return fail(response, kSessionNotFound);
  if (!found.channel) return fail(response, kChannelNotFound);
  response->set_success(true);
}

// Queues first, then wakes subscribers, then logs and answers. The outcome is a snapshot that the
// rest of the method works from, so a session removed in the meantime does not change the answer.
void ForwarderCore::publishFrame(const wire::PublishFrameRequest& request,
                                 PublishFrameResponse* response,
                                 PublishLines lines) {
  // Refused before the name is printed anywhere.
  if (auto error = sessions_.clientNameRefusal(request.client_name())) {
    Console::err("[❌ PublishFrame ERROR] " + *error);
    return fail(response, std::move(*error));
  }
  // Shared between the queue and any session watcher, never copied. The
  // shared pointer in the queue keeps the bytes alive even if the idle
  // cleanup removes the session while subscribers still read them.
  auto payload = std::make_shared<const std::string>(request.frame());
  // The manager receives the shared pointer and this method keeps its own, because answerPublished
  // still reads the bytes after a subscriber may have taken the frame off the queue.
  const PublishOutcome outcome =
      sessions_.publish(request.session_id(), request.channel_id(),
                        request.client_name(), payload);
  // Subscribers first: a stream writes the frame while the lines below are
  // built.
  outcome.enqueue.notifyListeners();
  const std::string session = std::to_string(request.session_id());
  const std::string channel_id = std::to_string(request.channel_id());
  // Below the info level none of the debug and success lines is printed, so
  // none is built either.
  const bool verbose =
      lines == PublishLines::kAll && Console::shows(LogLevel::kInfo);
  // Empty unless verbose, so it may be used in the verbose lines alone; refusePublish escapes the
  // name again for its own error line. Escaping keeps control characters in a client's name from
  // breaking the console output.
  const std::string client =
      verbose ? escapeControl(request.client_name()) : std::string();
  const std::string received =
      verbose
          ? "[🔍 PublishFrame DEBUG] Received request: session_id=" + session +
                ", channel_id=" + channel_id + ", client_name='" + client + "'"
          : std::string();
  // The received line is held back until here so that it can go out together with the lines that
  // follow it. In this branch it goes out alone, ahead of the error.
  if (!outcome.session_found) {
    if (verbose) Console::out(received);
    Console::err("[❌ PublishFrame ERROR] Session " + session + " not found");
    return fail(response, kSessionNotFound);
  }
  if (!outcome.channel_found) {
    if (verbose) Console::out(received);
    Console::err("[❌ PublishFrame ERROR] Channel " + channel_id +
                 " not found in session " + session);
    return fail(response, kChannelNotFound);
  }
  if (verbose) {
    const std::string attempting =
        "[🔍 PublishFrame DEBUG] Channel " + channel_id +
        " found, attempting to enqueue from '" + client + "'";
    // The three lines of a queued frame follow each other with nothing
    // between them and go out in one write; a refusal's lines follow the
    // two debug lines.
    if (outcome.enqueue.result == EnqueueResult::kQueued) {
      Console::outLines({received, attempting,
                         "[✅ PublishFrame SUCCESS] Enqueued data from '" +
                             client + "' on channel " + channel_id});
    } else {
      Console::outLines({received, attempting});
    }
  }
  // Both lookups have succeeded by now, so what is left is a refusal by the queue or by the
  // publisher check.
  if (outcome.enqueue.result != EnqueueResult::kQueued) {
    return refusePublish(request, outcome, response);
  }
  answerPublished(request, payload, outcome, response);
}

// Prints the lines collected during the enqueue first, then one summary line, and gives the client
// the same reason text. Nothing is counted as published.
void ForwarderCore::refusePublish(const wire::PublishFrameRequest& request,
                                  const PublishOutcome& outcome,
                                  PublishFrameResponse* response) {
  for (const std::string& line : outcome.enqueue.refusal_lines) {
    Console::err(line);
  }
  const EnqueueResult result = outcome.enqueue.result;
  std::string error = enqueueRefusal(result, request.frame().size());
  // For an unregistered publisher the reason is left off this console line, though the client
  // still receives it. For the other results it follows after a colon.
  Console::err("[❌ PublishFrame ERROR] Enqueue failed for client '" +
               escapeControl(request.client_name()) + "' on channel " +
               std::to_string(request.channel_id()) +
               (result == EnqueueResult::kNotPublisher ? "" : ": " + error));
  fail(response, std::move(error));
}

// Reached for queued frames alone, so watchers, counters and statistics never see a refused one.
void ForwarderCore::answerPublished(
    const wire::PublishFrameRequest& request,
    const std::shared_ptr<const std::string>& payload,
    const PublishOutcome& outcome, PublishFrameResponse* response) {
  const uint32_t session_id = request.session_id();
  // Watchers get the same shared bytes as the queue, so a tap adds a reference and not a copy of
  // the frame.
  if (watchers_ != nullptr) {
    watchers_->publish(session_id, request.channel_id(), request.client_name(),
                       payload);
  }
  response->set_success(true);
  // The publisher's own number is echoed; the server assigns none.
  response->set_sequence(FrameBytes::sequence(*payload));
  // The size comes from the enqueue outcome; subscribers were already notified, so the queue may
  // be shorter by the time the publisher reads this.
  response->set_queue_size(static_cast<uint32_t>(outcome.enqueue.queue_size));
  response->set_remote_acked_sequence(
      ackedBy(session_id, outcome.other_client, request.channel_id()));
  *response->mutable_flow_control() = outcome.flow_control;
  TrafficCounters::add(traffic_.frames_published, 1);
  // The frame was accepted all the same: a pause is advice carried in the answer, and it is
  // counted in addition to the published frame.
  if (outcome.flow_control.action() == FlowControlAction::PAUSE_CYCLES) {
    TrafficCounters::add(traffic_.pauses_advised, 1);
  }
  if (stats_ != nullptr) {
    stats_->recordPublish(session_id, request.channel_id(),
                          request.client_name());
  }
}

// Names the configured limit and its value so that an operator can tell which setting to look at.
// The frame size matters for the too-large case alone.
std::string ForwarderCore::enqueueRefusal(EnqueueResult result,
                                          size_t frame_bytes) const {
  const SessionLimits& limits = sessions_.limits();
  switch (result) {
    case EnqueueResult::kFrameTooLarge:
      return "Frame too large for its channel: " + std::to_string(frame_bytes) +
             " bytes, limits.max_queue_bytes_per_channel is " +
             std::to_string(limits.channel.max_queue_bytes);
    case EnqueueResult::kSessionQueueFull:
      return "Session queue memory full: limits.max_queue_bytes_per_session (" +
             std::to_string(limits.max_queue_bytes_per_session) +
             " bytes) reached, frame not queued";
    case EnqueueResult::kServerQueueFull:
      return "Server queue memory full: limits.max_total_queue_bytes (" +
             std::to_string(limits.max_total_queue_bytes) +
             " bytes) reached, frame not queued";
    // Stands for the unregistered publisher. A queued result does not get here, because
    // publishFrame branches on it first.
    default:
      return kNotPublisher;
  }
}

// A single pull: it answers with what the queue gives now. Being subscribed is not tested here,
// unlike in checkFrameStream; the name goes straight to the dequeue.
void ForwarderCore::subscribeFrame(const SubscribeFrameRequest& request,
                                   wire::SubscribeFrameResponse* response) {
  if (auto error = sessions_.clientNameRefusal(request.client_name())) {
    return fail(response, std::move(*error));
  }
  const uint32_t session_id = request.session_id();
  const SessionManager::ChannelLookup found =
      sessions_.lookupChannel(session_id, request.channel_id());
  if (!found.session_found) return fail(response, kSessionNotFound);
  // A reference into the lookup result, which holds the channel alive until this method returns
  // even if the session is removed meanwhile.
  const std::shared_ptr<Channel>& channel = found.channel;
  if (!channel) return fail(response, kChannelNotFound);
  deliverFrames(*channel, request, response);
}

// Decides whether a stream may start, without taking a frame. The channel is set when all three
// tests pass and stays null with any refusal, so a caller can test either one.
ForwarderCore::FrameStreamCheck ForwarderCore::checkFrameStream(
    const SubscribeFrameRequest& request) {
  FrameStreamCheck check;
  SessionManager::ChannelLookup found =
      sessions_.lookupChannel(request.session_id(), request.channel_id());
  if (!found.session_found) {
    check.refusal = StreamRefusal::kSessionNotFound;
  } else if (!found.channel) {
    check.refusal = StreamRefusal::kChannelNotFound;
  } else if (!found.channel->isSubscriber(request.client_name())) {
    check.refusal = StreamRefusal::kNotSubscriber;
  } else {
    // Moved rather than copied, which is why the lookup result is not const. The caller then
    // shares ownership of the channel.
    check.channel = std::move(found.channel);
  }
  return check;
}

// The caller has to keep the channel alive for the whole call, since a plain reference is passed.
// The returned count lets it tell an empty delivery from a full one.
size_t ForwarderCore::deliverFrames(Channel& channel,
                                    const SubscribeFrameRequest& request,
                                    wire::SubscribeFrameResponse* response,
                                    DeliveryPath path) {
  const uint32_t session_id = request.session_id();
  // request_iframe is deliberately not read.
  std::vector<QueuedFrame> frames =
      channel.dequeue(request.client_name(), request.max_count(), path);
  const std::string other =
      sessions_.touchForDelivery(session_id, request.client_name());
  // An empty queue is a success with no frames, not an error.
  response->set_success(true);
  const bool name_publishers = request.include_publishers();
  response->mutable_frames()->Reserve(static_cast<int>(frames.size()));
  for (const QueuedFrame& frame : frames) {
    // The bytes as they were published.
    response->add_frames(*frame.payload);
    // Added in step with the frames, so publisher number i belongs to frame number i. Skipping one
    // entry would shift all later names.
    if (name_publishers) response->add_publishers(frame.publisher);
    // Recorded once per frame, so a pull of 5 frames makes 5 records, whereas the traffic counter
    // below is raised by 5 in one go.
    if (stats_ != nullptr) {
      stats_->recordDelivery(session_id, request.channel_id(),
                             request.client_name());
    }
  }
  TrafficCounters::add(traffic_.frames_delivered, frames.size());
  response->set_remote_acked_sequence(
      ackedBy(session_id, other, request.channel_id()));
  return frames.size();
}

// The session and client come from the ack itself, as the outer request is read for nothing else.
void ForwarderCore::sendAck(const SendAckRequest& request,
                            SendAckResponse* response) {
  // An absent ack reads as an AckMessage with every field at zero.
  const AckMessage& ack = request.ack();
  // With an absent ack this tests an empty name and, if that passes, the lookup below asks for
  // session 0.
  if (auto error = sessions_.clientNameRefusal(ack.client_name())) {
    return fail(response, std::move(*error));
  }
  if (!sessions_.findSession(ack.session_id())) {
    return fail(response, kSessionNotFound);
  }
  // The channel is not looked up: any channel id is recorded.
  sessions_.recordAck(ack.session_id(), ack.client_name(), ack.channel_id(),
                      ack.acked_sequence());
  response->set_success(true);
}

// Without another client there is nobody whose acknowledgement could be reported, and 0 is
// returned without asking the manager.
uint64_t ForwarderCore::ackedBy(uint32_t session_id, const std::string& other,
                                uint32_t channel_id) const {
  if (other.empty()) return 0;
  return sessions_.ackedSequence(session_id, other, channel_id);
}

}  // namespace kavo
