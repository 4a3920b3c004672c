/*
 * Runs a publish stream under one transport id and finds its end by counting. Write counts and
 * sends a frame, the transport's handler queues the answer, and Read hands answers out until the
 * stream is over. Finish does not wait, so it belongs after a Read that returned false.
 */
#include "client/ws_publish_stream_io.h"

#include <utility>

namespace kavo {

WsPublishStreamIo::WsPublishStreamIo(std::shared_ptr<WsTransport> transport)
    : transport_(std::move(transport)), state_(std::make_shared<State>()) {
  id_ = transport_->listen([state = state_](const ws::ServerMessage& m) {
    MutexLock lock(state->mutex);
    if (m.has_publish()) {
      state->answers.push_back(m.publish());
      ++state->answered;
    } else if (m.has_end() || m.has_error()) {
      const ws::Status& end = m.has_end() ? m.end() : m.error();
      state->end = grpc::Status(static_cast<grpc::StatusCode>(end.code()),
                                end.message());
    }
    state->changed.notifyAll();
  });
}

WsPublishStreamIo::~WsPublishStreamIo() { transport_->forget(id_); }

bool WsPublishStreamIo::Write(const PublishFrameRequest& request,
                              grpc::WriteOptions) {
  {
    MutexLock lock(state_->mutex);
    if (state_->end || state_->writes_done) return false;
    // Counted before the send, so that an answer coming back at once finds its frame counted. The
    // lock is dropped for the send, which may wait for the connection's thread, while that thread
    // needs the lock in the handler.
    ++state_->written;
  }
  ws::ClientMessage message;
  *message.mutable_publish() = request;
  if (transport_->sendAs(id_, std::move(message))) return true;
  MutexLock lock(state_->mutex);
  --state_->written;
  if (!state_->end) {
    state_->end = grpc::Status(grpc::StatusCode::UNAVAILABLE,
                               "WebSocket connection lost");
  }
  state_->changed.notifyAll();
  return false;
}

bool WsPublishStreamIo::WritesDone() {
  MutexLock lock(state_->mutex);
  // Nothing is sent to the server; this only lets Read stop once the answers are complete.
  state_->writes_done = true;
  state_->changed.notifyAll();
  return true;
}

bool WsPublishStreamIo::Read(PublishFrameResponse* answer) {
  MutexLock lock(state_->mutex);
  for (;;) {
    if (!state_->answers.empty()) {
      *answer = std::move(state_->answers.front());
      state_->answers.pop_front();
      return true;
    }
    if (state_->end) return false;
    // With 3 frames written and 2 answered, Read waits. The third answer is returned, and the next
    // call finds 3 >= 3 and ends.
    if (state_->writes_done && state_->answered >= state_->written) {
      return false;
    }
    state_->changed.wait(state_->mutex);
  }
}

grpc::Status WsPublishStreamIo::Finish() {
  MutexLock lock(state_->mutex);
  return state_->end.value_or(grpc::Status::OK);
}

bool WsPublishStreamIo::NextMessageSize(uint32_t* size) {
  *size = UINT32_MAX;
  return true;
}

void WsPublishStreamIo::cancel() {
  MutexLock lock(state_->mutex);
  if (!state_->end) {
    // The server is not told, and answers already queued can still be read.
    state_->end = grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled");
  }
  state_->changed.notifyAll();
}

}  // namespace kavo
