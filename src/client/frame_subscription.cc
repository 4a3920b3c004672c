/*
 * Reads a frame stream, over gRPC or a WsTransport, through one reader pointer, so that reading
 * and finishing are the same for both. With a handler, a thread pulls messages through next();
 * without one, the caller does. read_mutex_ admits one reader at a time and end_mutex_ guards the
 * final status; where both are held, read_mutex_ is taken first.
 */
#include "client/frame_subscription.h"

#include <utility>

#include "client/session_metadata.h"
#include "client/ws_frame_reader.h"
#include "kavomesh_stream.grpc.pb.h"

namespace kavo {

FrameSubscription::FrameSubscription(std::shared_ptr<grpc::Channel> channel,
                                     const SubscribeFrameRequest& request,
                                     Handler handler)
    : channel_(std::move(channel)), handler_(std::move(handler)) {
  SessionMetadata::addTo(&context_, request.session_id());
  KavoStream::Stub stub(channel_);
  reader_ = stub.StreamFrames(&context_, request);
  if (handler_) thread_ = std::thread([this] { deliver(); });
}

FrameSubscription::FrameSubscription(std::shared_ptr<WsTransport> transport,
                                     const SubscribeFrameRequest& request,
                                     Handler handler)
    : handler_(std::move(handler)) {
  auto reader = std::make_unique<WsFrameReader>(std::move(transport), request);
  // reader_ owns the object; this raw pointer keeps its concrete type reachable for cancel().
  ws_reader_ = reader.get();
  reader_ = std::move(reader);
  if (handler_) thread_ = std::thread([this] { deliver(); });
}

FrameSubscription::~FrameSubscription() { close(); }

bool FrameSubscription::next(SubscribeFrameResponse* message) {
  MutexLock lock(read_mutex_);
  if (ended()) return false;
  if (reader_->Read(message)) {
    messages_.fetch_add(1, std::memory_order_relaxed);
    frames_.fetch_add(message->frames_size(), std::memory_order_relaxed);
    return true;
  }
  finishLocked();
  return false;
}

// Takes no lock, since next() holds read_mutex_ while blocked in Read. The flag is set before the
// cancellation so that finishLocked() sees it when CANCELLED arrives.
void FrameSubscription::cancel() {
  cancelled_.store(true);
  context_.TryCancel();
  if (ws_reader_ != nullptr) ws_reader_->cancel();
}

void FrameSubscription::finishLocked() {
  // Finish may only follow a Read that returned false.
  SubscribeFrameResponse discarded;
  while (reader_->Read(&discarded)) {
  }
  ClientStatus status = ClientStatus::streamEnd(
      "StreamFrames", reader_->Finish(), cancelled_.load());
  MutexLock lock(end_mutex_);
  status_ = std::move(status);
  finished_ = true;
  end_cv_.notifyAll();
}

ClientStatus FrameSubscription::close() {
  if (!ended()) cancel();
  if (thread_.joinable()) {
    // A handler may call close() on the delivery thread, which cannot join itself.
    if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
  } else {
    // Waits for a next() still in progress, which may itself have finished the stream; hence the
    // second check.
    MutexLock lock(read_mutex_);
    if (!ended()) finishLocked();
  }
  MutexLock lock(end_mutex_);
  return status_;
}

bool FrameSubscription::ended() const {
  MutexLock lock(end_mutex_);
  return finished_;
}

bool FrameSubscription::waitForEnd(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(end_mutex_);
  while (!finished_) {
    // The end may arrive just as the wait times out, so the flag decides the answer, not the
    // timeout.
    if (!end_cv_.waitUntil(end_mutex_, deadline)) return finished_;
  }
  return true;
}

void FrameSubscription::deliver() {
  SubscribeFrameResponse message;
  while (next(&message)) handler_(message);
}

}  // namespace kavo
