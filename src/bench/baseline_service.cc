/*
 * Keeps sessions, channels and one frame queue per subscriber in nested maps under a single mutex.
 * JoinSession creates the entries, publish copies a frame into the other subscribers' queues and
 * wakes the waiters, and SubscribeFrame and waitForFrames move frames out through takeLocked. The
 * RPC methods report a refusal in the response's error field with an OK status, while
 * waitForFrames reports it as a gRPC status for the stream to end with.
 */
#include "bench/baseline_service.h"

#include <algorithm>

namespace kavo {
namespace {

constexpr const char* kSessionNotFound = "Session not found";
constexpr const char* kChannelNotFound = "Channel not found";

}  // namespace

// Looks up with find rather than a subscript, so a request for an unknown id creates nothing. The
// error texts are constants, so the pointer stays valid after the lock is released; on success
// error is left untouched.
BaselineService::Channel* BaselineService::findChannel(uint32_t session_id,
                                                       uint32_t channel_id,
                                                       const char** error) {
  auto session = sessions_.find(session_id);
  if (session == sessions_.end()) {
    *error = kSessionNotFound;
    return nullptr;
  }
  auto channel = session->second.channels.find(channel_id);
  if (channel == session->second.channels.end()) {
    *error = kChannelNotFound;
    return nullptr;
  }
  return &channel->second;
}

grpc::Status BaselineService::JoinSession(grpc::ServerContext*,
                                          const JoinSessionRequest* request,
                                          JoinSessionResponse* response) {
  MutexLock lock(mutex_);
  // The subscript creates the session on its first join. Joining again under the same name adds no
  // second client, because the names form a set.
  Session& session = sessions_[request->session_id()];
  session.clients.insert(request->client_name());
  for (const ChannelConfig& config : request->publish_channels()) {
    session.channels[config.channel_id()].publishers.insert(
        request->client_name());
  }
  for (const ChannelConfig& config : request->subscribe_channels()) {
    // The bare subscript gives a new subscriber an empty queue and leaves an existing one as it
    // is, so a client that joins again keeps the frames waiting for it.
    session.channels[config.channel_id()].queues[request->client_name()];
  }
  response->set_success(true);
  response->set_session_id(request->session_id());
  response->set_client_count(static_cast<uint32_t>(session.clients.size()));
  response->set_session_ready(true);
  for (const std::string& name : session.clients) {
    response->add_connected_clients(name);
  }
  // Lists the channels of the whole session, including those that other clients registered, in
  // ascending id order.
  for (const auto& entry : session.channels) {
    response->add_registered_channels(entry.first);
  }
  return grpc::Status::OK;
}

grpc::Status BaselineService::PublishFrame(grpc::ServerContext*,
                                           const PublishFrameRequest* request,
                                           PublishFrameResponse* response) {
  publish(*request, response);
  return grpc::Status::OK;
}

void BaselineService::publish(const PublishFrameRequest& request,
                              PublishFrameResponse* response) {
  MutexLock lock(mutex_);
  const char* error = nullptr;
  Channel* channel =
      findChannel(request.session_id(), request.channel_id(), &error);
  if (channel == nullptr) {
    response->set_error(error);
    return;
  }
  // Joining the session is not enough: the name must have listed this channel among its publish
  // channels.
  if (channel->publishers.count(request.client_name()) == 0) {
    response->set_error("Failed to enqueue data - publisher not registered");
    return;
  }
  std::size_t longest = 0;
  for (auto& [name, queue] : channel->queues) {
    // A client that both publishes and subscribes on a channel does not get its own frames back.
    if (name == request.client_name()) continue;
    // A full queue gives up its oldest frame, so it stays at kQueueCapacity and a slow subscriber
    // never makes the publish fail.
    if (queue.size() >= kQueueCapacity) queue.pop_front();
    queue.push_back(request.frame());
    // Measured after the append: queues of 3 and 7 frames become 4 and 8, and 8 is reported.
    // Without another subscriber it stays 0.
    longest = std::max(longest, queue.size());
  }
  // One condition variable serves all the queues, so every waiter has to wake and look at its own.
  queued_.notifyAll();
  response->set_success(true);
  response->set_sequence(request.frame().sequence());
  response->set_queue_size(static_cast<uint32_t>(longest));
  response->mutable_flow_control();  // CONTINUE
}

grpc::Status BaselineService::SubscribeFrame(
    grpc::ServerContext*, const SubscribeFrameRequest* request,
    SubscribeFrameResponse* response) {
  MutexLock lock(mutex_);
  const char* error = nullptr;
  Channel* channel =
      findChannel(request->session_id(), request->channel_id(), &error);
  if (channel == nullptr) {
    response->set_error(error);
    return grpc::Status::OK;
  }
  // Set before the queue is looked up, so a client that is not a subscriber gets success without
  // frames here, where waitForFrames refuses it.
  response->set_success(true);
  auto queue = channel->queues.find(request->client_name());
  if (queue == channel->queues.end()) return grpc::Status::OK;
  takeLocked(&queue->second, request->max_count(), response);
  return grpc::Status::OK;
}

void BaselineService::takeLocked(std::deque<DataFrame>* frames,
                                 uint32_t max_count,
                                 SubscribeFrameResponse* response) {
  std::size_t count = frames->size();
  // With 5 frames queued, a max_count of 0 takes 5, 3 takes 3 and 8 takes 5.
  if (max_count != 0 && max_count < count) count = max_count;
  for (std::size_t i = 0; i < count; ++i) {
    // Swapping hands the frame to the response and leaves an empty one to pop, oldest first.
    response->add_frames()->Swap(&frames->front());
    frames->pop_front();
  }
}

bool BaselineService::waitForFrames(const SubscribeFrameRequest& request,
                                    SubscribeFrameResponse* response,
                                    std::chrono::milliseconds max_wait,
                                    grpc::Status* refusal) {
  MutexLock lock(mutex_);
  const char* error = nullptr;
  Channel* channel =
      findChannel(request.session_id(), request.channel_id(), &error);
  if (channel == nullptr) {
    *refusal = grpc::Status(grpc::StatusCode::NOT_FOUND, error);
    return false;
  }
  auto queue = channel->queues.find(request.client_name());
  if (queue == channel->queues.end()) {
    *refusal = grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                            "Client is not a subscriber of this channel");
    return false;
  }
  // Sessions and channels are never removed, so the queue outlives the wait.
  std::deque<DataFrame>* frames = &queue->second;
  // Fixed once before the loop, so wakeups for other subscribers' frames do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + max_wait;
  // The condition does all the work: it is checked again after each wakeup, and the loop ends when
  // waitUntil returns false at the deadline.
  while (!stopping_ && frames->empty() && queued_.waitUntil(mutex_, deadline)) {
  }
  // Stopping comes before delivery: frames still queued are not handed out once shutdown has
  // begun.
  if (stopping_) {
    *refusal =
        grpc::Status(grpc::StatusCode::UNAVAILABLE, "Server shutting down");
    return false;
  }
  // Looks at the queue and not at how the wait ended, so a frame that arrives right at the
  // deadline is still delivered. Here refusal stays untouched, which tells the caller that this
  // was only a timeout.
  if (frames->empty()) return false;
  response->set_success(true);
  takeLocked(frames, request.max_count(), response);
  return true;
}

void BaselineService::shutdown() {
  MutexLock lock(mutex_);
  // Changed under the mutex, so a waiter cannot miss it between checking the flag and going to
  // sleep.
  stopping_ = true;
  queued_.notifyAll();
}

grpc::Status BaselineService::RequestIFrame(grpc::ServerContext*,
                                            const RequestIFrameRequest* request,
                                            RequestIFrameResponse* response) {
  MutexLock lock(mutex_);
  const char* error = nullptr;
  // Only the channel's existence is checked; nothing is passed on to a publisher.
  if (findChannel(request->session_id(), request->channel_id(), &error)) {
    response->set_success(true);
  } else {
    response->set_error(error);
  }
  return grpc::Status::OK;
}

grpc::Status BaselineService::GetChannelInfo(
    grpc::ServerContext*, const GetChannelInfoRequest* request,
    GetChannelInfoResponse* response) {
  MutexLock lock(mutex_);
  auto session = sessions_.find(request->session_id());
  if (session == sessions_.end()) {
    response->set_error(kSessionNotFound);
    return grpc::Status::OK;
  }
  response->set_success(true);
  for (const auto& [id, channel] : session->second.channels) {
    // Channel id 0 selects all channels. An id the session does not have gives success with an
    // empty list, not an error.
    if (request->channel_id() != 0 && request->channel_id() != id) continue;
    std::size_t longest = 0;
    for (const auto& entry : channel.queues) {
      longest = std::max(longest, entry.second.size());
    }
    ChannelInfo* info = response->add_channels();
    info->set_channel_id(id);
    info->set_channel_type(CHANNEL_TYPE_GENERIC);
    info->set_publisher_count(static_cast<uint32_t>(channel.publishers.size()));
    info->set_subscriber_count(static_cast<uint32_t>(channel.queues.size()));
    info->set_queue_size(static_cast<uint32_t>(longest));
  }
  return grpc::Status::OK;
}

grpc::Status BaselineService::SendAck(grpc::ServerContext*,
                                      const SendAckRequest* request,
                                      SendAckResponse* response) {
  MutexLock lock(mutex_);
  // The acknowledgement itself is not stored; only its session has to exist.
  if (sessions_.count(request->ack().session_id()) == 0) {
    response->set_error(kSessionNotFound);
  } else {
    response->set_success(true);
  }
  return grpc::Status::OK;
}

}  // namespace kavo
