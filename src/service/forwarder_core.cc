/*
 * Carries out the forwarding calls on plain request and response messages, leaving session state
 * to SessionManager and the frame queues to Channel. A published frame has its client name checked
 * and its channel looked up, is encoded once, queued, offered to the watchers and then answered; a
 * subscriber's call dequeues those bytes and parses them back into frames. A refused publish,
 * subscribe or ack is answered through the response's success and error fields. Publishing and
 * delivery both report how far the other client has acknowledged, which is what sendAck records.
 */
#include "service/forwarder_core.h"

#include <memory>
#include <utility>
#include <vector>

#include "common/console.h"
#include "common/text_escape.h"

namespace kavo {
namespace {

// Fixed texts for the response's error field. Refusals that quote a limit are built in
// enqueueRefusal instead, because they need the numbers.
constexpr char kSessionNotFound[] = "Session not found";
constexpr char kChannelNotFound[] = "Channel not found";
constexpr char kNotPublisher[] =
    "Failed to enqueue data - publisher not registered";

// Reduces the channel configs of a join to their ids for the statistics, in request order and with
// duplicates kept. An empty list gives an empty vector.
std::vector<uint32_t> channelIds(
    const google::protobuf::RepeatedPtrField<ChannelConfig>& configs) {
  std::vector<uint32_t> ids;
  ids.reserve(configs.size());
  for (const ChannelConfig& config : configs) {
    ids.push_back(config.channel_id());
  }
  return ids;
}

// A template because each call has its own response type with the same two fields. It returns void
// so that a caller can refuse and leave in a single return statement.
template <typename Response>
void fail(Response* response, std::string error) {
  response->set_success(false);
  response->set_error(std::move(error));
}

}  // namespace

ForwarderCore::ForwarderCore(SessionManager& sessions, StatsCollector* stats,
                             WatchHub* watchers)
    : sessions_(sessions), stats_(stats), watchers_(watchers) {}

void ForwarderCore::joinSession(const JoinSessionRequest& request,
                                JoinSessionResponse* response) {
  *response = sessions_.joinSession(request);
  // Every join that gets this far is recorded, refused ones included.
  if (stats_ != nullptr) {
    // The ids come from the request and not from the answer, so a refused join is recorded with
    // the channels it asked for.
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
  // Tested before the channel, so that a missing session is named as such and not reported as a
  // missing channel.
  if (!found.session_found) return fail(response, kSessionNotFound);
  if (!found.channel) return fail(response, kChannelNotFound);
  response->set_success(true);
}

// Has two forms that treat the queue and the response alike: the long one below also builds the
// progress lines, while publishQuietly writes only refusals. Both go through enqueueFrame,
// refuseEnqueue and answerPublished, so a change to queueing or to the answer belongs there. The
// session and channel refusals are written out in both forms and must be changed together.
void ForwarderCore::publishFrame(const PublishFrameRequest& request,
                                 PublishFrameResponse* response,
                                 PublishLines lines) {
  // Refused before the name is printed anywhere.
  if (auto error = sessions_.clientNameRefusal(request.client_name())) {
    // Printed before the text is moved into the response; the other way round the line would be
    // built from a moved-from string.
    Console::err("[❌ PublishFrame ERROR] " + *error);
    return fail(response, std::move(*error));
  }
  // The shared pointer keeps the channel alive even if the idle cleanup
  // removes the session while this call is still working on it.
  SessionManager::ChannelLookup found =
      sessions_.lookupChannel(request.session_id(), request.channel_id());
  // Below the info level none of the debug and success lines is printed, so
  // none is built either.
  if (lines == PublishLines::kRefusalsOnly ||
      !Console::shows(LogLevel::kInfo)) {
    return publishQuietly(request, std::move(found), response);
  }
  const std::string session = std::to_string(request.session_id());
  const std::string channel_id = std::to_string(request.channel_id());
  // The name comes from the caller and goes into console lines, so its control characters are
  // escaped for printing. The channel and the session manager are still given the raw name.
  const std::string client = escapeControl(request.client_name());
  const std::string received =
      "[🔍 PublishFrame DEBUG] Received request: session_id=" + session +
      ", channel_id=" + channel_id + ", client_name='" + client + "'";
  if (!found.session_found) {
    Console::out(received);
    Console::err("[❌ PublishFrame ERROR] Session " + session + " not found");
    return fail(response, kSessionNotFound);
  }
  // This local holds the channel until the function returns; the lookup result is not used again.
  const std::shared_ptr<Channel> channel = std::move(found.channel);
  if (!channel) {
    Console::out(received);
    Console::err("[❌ PublishFrame ERROR] Channel " + channel_id +
                 " not found in session " + session);
    return fail(response, kChannelNotFound);
  }
  const std::string attempting =
      "[🔍 PublishFrame DEBUG] Channel " + channel_id +
      " found, attempting to enqueue from '" + client + "'";
  // A registered publisher's enqueue cannot fail and prints nothing, so its
  // three lines follow each other with nothing between them and go out in
  // one write. Otherwise the two debug lines must precede the channel's
  // refusal lines.
  const bool registered = channel->isPublisher(request.client_name());
  if (!registered) Console::outLines({received, attempting});
  size_t frame_bytes = 0;
  const EnqueueResult result = enqueueFrame(request, *channel, &frame_bytes);
  if (result != EnqueueResult::kQueued) {
    // A registered publisher's two debug lines are still held back at this point. They are written
    // now so that they come before the enqueue-failed line from refuseEnqueue; for an unregistered
    // client they are already out.
    if (registered) Console::outLines({received, attempting});
    return fail(response, refuseEnqueue(request, result, frame_bytes));
  }
  const std::string enqueued = "[✅ PublishFrame SUCCESS] Enqueued data from '" +
                               client + "' on channel " + channel_id;
  if (registered) {
    Console::outLines({received, attempting, enqueued});
  } else {
    // Reached when the client was not registered at the check above but its enqueue went through,
    // for instance because it registered in between. Its debug lines have been written, so only
    // the last one remains.
    Console::out(enqueued);
  }
  answerPublished(request, *channel, response);
}

// Takes the lookup by value, so its shared pointer holds the channel for the whole call. The
// client gets the same error texts as from the long form.
void ForwarderCore::publishQuietly(const PublishFrameRequest& request,
                                   SessionManager::ChannelLookup found,
                                   PublishFrameResponse* response) {
  const std::string session = std::to_string(request.session_id());
  const std::string channel_id = std::to_string(request.channel_id());
  if (!found.session_found) {
    Console::err("[❌ PublishFrame ERROR] Session " + session + " not found");
    return fail(response, kSessionNotFound);
  }
  if (!found.channel) {
    Console::err("[❌ PublishFrame ERROR] Channel " + channel_id +
                 " not found in session " + session);
    return fail(response, kChannelNotFound);
  }
  // Set by enqueueFrame even when the frame is refused, because the too-large text quotes it.
  size_t frame_bytes = 0;
  const EnqueueResult result =
      enqueueFrame(request, *found.channel, &frame_bytes);
  if (result != EnqueueResult::kQueued) {
    return fail(response, refuseEnqueue(request, result, frame_bytes));
  }
  answerPublished(request, *found.channel, response);
}

// Leaves the decision to the channel and passes its result up unchanged. Watchers are offered a
// frame only after the channel has taken it, so a refused frame does not reach them.
EnqueueResult ForwarderCore::enqueueFrame(const PublishFrameRequest& request,
                                          Channel& channel,
                                          size_t* frame_bytes) {
  // Encoded here, outside every lock; an absent frame encodes to no bytes.
  // Shared between the queue and any session watcher, never copied.
  auto bytes = std::make_shared<std::string>();
  request.frame().SerializeToString(bytes.get());
  *frame_bytes = bytes->size();
  // From here on the bytes are const, which lets the queue and the watchers read the same string
  // from different threads without a lock.
  std::shared_ptr<const std::string> payload = std::move(bytes);
  const EnqueueResult result = channel.enqueue(request.client_name(), payload);
  if (result == EnqueueResult::kQueued && watchers_ != nullptr) {
    watchers_->publish(request.session_id(), request.channel_id(),
                       request.client_name(), payload);
  }
  return result;
}

std::string ForwarderCore::refuseEnqueue(const PublishFrameRequest& request,
                                         EnqueueResult result,
                                         size_t frame_bytes) {
  std::string error = enqueueRefusal(result, frame_bytes);
  // The reason is appended only when it names a limit. A client that is not a publisher gets a
  // line ending in "on channel 3", while a full server gives "on channel 3: Server queue memory
  // full: ...".
  Console::err("[❌ PublishFrame ERROR] Enqueue failed for client '" +
               escapeControl(request.client_name()) + "' on channel " +
               std::to_string(request.channel_id()) +
               (result == EnqueueResult::kNotPublisher ? "" : ": " + error));
  // A refused publish refreshes the session just as an accepted one does, since the client is
  // evidently still active.
  sessions_.touchSession(request.session_id());
  return error;
}

void ForwarderCore::answerPublished(const PublishFrameRequest& request,
                                    const Channel& channel,
                                    PublishFrameResponse* response) {
  const uint32_t session_id = request.session_id();
  const std::string& client = request.client_name();
  sessions_.touchSession(session_id);
  response->set_success(true);
  // The publisher's own number is echoed; the server assigns none.
  response->set_sequence(request.frame().sequence());
  // A snapshot taken in a separate call after the enqueue: other publishers and subscribers may
  // have changed the queue in the meantime.
  response->set_queue_size(static_cast<uint32_t>(channel.queueSize()));
  response->set_remote_acked_sequence(
      remoteAckedSequence(session_id, client, request.channel_id()));
  // Counted before the flow control is computed, so that the advice can take this frame into
  // account.
  sessions_.countPublished(session_id, client);
  *response->mutable_flow_control() =
      sessions_.computeFlowControl(session_id, client);
  TrafficCounters::add(traffic_.frames_published, 1);
  // Read back from the response just filled. The pause is only advice to the publisher: its frame
  // is already queued.
  if (response->flow_control().action() == FlowControlAction::PAUSE_CYCLES) {
    TrafficCounters::add(traffic_.pauses_advised, 1);
  }
  if (stats_ != nullptr) {
    stats_->recordPublish(session_id, request.channel_id(), client);
  }
}

// Quotes the configured limit so that the client can see what it ran into. With 5000 encoded bytes
// and a channel limit of 4096 the text is "Frame too large for its channel: 5000 bytes,
// limits.max_queue_bytes_per_channel is 4096".
std::string ForwarderCore::enqueueRefusal(EnqueueResult result,
                                          size_t frame_bytes) const {
  const SessionLimits& limits = sessions_.limits();
  switch (result) {
    case EnqueueResult::kFrameTooLarge:
      return "Frame too large for its channel: " + std::to_string(frame_bytes) +
             " bytes, limits.max_queue_bytes_per_channel is " +
             std::to_string(limits.channel.max_queue_bytes);
    case EnqueueResult::kServerQueueFull:
      return "Server queue memory full: limits.max_total_queue_bytes (" +
             std::to_string(limits.max_total_queue_bytes) +
             " bytes) reached, frame not queued";
    // Takes kNotPublisher and any value not listed above. Callers must have ruled out kQueued,
    // which would get this text too.
    default:
      return kNotPublisher;
  }
}

// The polling form of delivery. When no frame is waiting, the answer is still a success, with an
// empty list.
void ForwarderCore::subscribeFrame(const SubscribeFrameRequest& request,
                                   SubscribeFrameResponse* response) {
  if (auto error = sessions_.clientNameRefusal(request.client_name())) {
    return fail(response, std::move(*error));
  }
  const uint32_t session_id = request.session_id();
  const SessionManager::ChannelLookup found =
      sessions_.lookupChannel(session_id, request.channel_id());
  if (!found.session_found) return fail(response, kSessionNotFound);
  // Refers into found, which lives until the function returns and so keeps the channel alive
  // during the delivery.
  const std::shared_ptr<Channel>& channel = found.channel;
  if (!channel) return fail(response, kChannelNotFound);
  deliverFrames(*channel, request, response);
}

// Fills either the refusal or the channel, not both. The tests go from the outside in, because
// isSubscriber can be asked only of a channel that exists. No frame is taken and the session is
// not refreshed.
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
    check.channel = std::move(found.channel);
  }
  return check;
}

// Frames are dequeued before any is parsed and are not put back, so the response is what carries
// them to the client from then on.
size_t ForwarderCore::deliverFrames(Channel& channel,
                                    const SubscribeFrameRequest& request,
                                    SubscribeFrameResponse* response,
                                    DeliveryPath path) {
  const uint32_t session_id = request.session_id();
  // request_iframe is deliberately not read.
  std::vector<QueuedFrame> frames =
      channel.dequeue(request.client_name(), request.max_count(), path);
  // Done even when no frame was waiting, so a client polling a quiet channel still refreshes its
  // session.
  sessions_.touchSession(session_id);
  response->set_success(true);
  const bool name_publishers = request.include_publishers();
  for (const QueuedFrame& frame : frames) {
    // Decoded outside every lock. The bytes were produced by this server's
    // own encoding, so they always parse.
    response->add_frames()->ParseFromString(*frame.payload);
    // Keeps publishers parallel to frames: entry i names the sender of frame i. Three frames from
    // a, b and a give the list a, b, a.
    if (name_publishers) response->add_publishers(frame.publisher);
    // One record per frame and not per call: a poll that returns three frames makes three records,
    // an empty one none.
    if (stats_ != nullptr) {
      stats_->recordDelivery(session_id, request.channel_id(),
                             request.client_name());
    }
  }
  TrafficCounters::add(traffic_.frames_delivered, frames.size());
  response->set_remote_acked_sequence(remoteAckedSequence(
      session_id, request.client_name(), request.channel_id()));
  return frames.size();
}

void ForwarderCore::sendAck(const SendAckRequest& request,
                            SendAckResponse* response) {
  // An absent ack reads as an AckMessage with every field at zero.
  const AckMessage& ack = request.ack();
  if (auto error = sessions_.clientNameRefusal(ack.client_name())) {
    return fail(response, std::move(*error));
  }
  // Checked here because nothing is read back from recordAck; without this test an ack for an
  // unknown session would be answered as a success.
  if (!sessions_.findSession(ack.session_id())) {
    return fail(response, kSessionNotFound);
  }
  // The channel is not looked up: any channel id is recorded.
  sessions_.recordAck(ack.session_id(), ack.client_name(), ack.channel_id(),
                      ack.acked_sequence());
  response->set_success(true);
}

// Finds the other client's name first, then that client's ack on the channel. If a and b share a
// session and b has acknowledged 41 on channel 2, the call for a on channel 2 returns 41, while
// the call for b returns what a acknowledged there.
uint64_t ForwarderCore::remoteAckedSequence(uint32_t session_id,
                                            const std::string& client_name,
                                            uint32_t channel_id) const {
  const std::string other = sessions_.otherClient(session_id, client_name);
  if (other.empty()) return 0;
  return sessions_.ackedSequence(session_id, other, channel_id);
}

}  // namespace kavo
