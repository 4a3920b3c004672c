/*
 * Turns a handler-driven subscription into blocking reads. The transport's handler queues frames
 * and records the end in a shared State, on which Read and Finish wait. The destructor cancels a
 * subscription that is still running and then unregisters the handler.
 */
#include "client/ws_frame_reader.h"

#include <utility>

namespace kavo {

WsFrameReader::WsFrameReader(std::shared_ptr<WsTransport> transport,
                             const SubscribeFrameRequest& request)
    : transport_(std::move(transport)), state_(std::make_shared<State>()) {
  ws::ClientMessage message;
  *message.mutable_subscribe() = request;
  // The handler holds `state` and not `this`. It may run before open returns, when id_ is not yet
  // set.
  id_ = transport_->open(message, [state = state_](const ws::ServerMessage& m) {
    MutexLock lock(state->mutex);
    if (m.has_frames()) {
      state->messages.push_back(m.frames());
    } else if (m.has_end() || m.has_error()) {
      const ws::Status& end = m.has_end() ? m.end() : m.error();
      state->end = grpc::Status(static_cast<grpc::StatusCode>(end.code()),
                                end.message());
    }
    state->changed.notifyAll();
  });
}

WsFrameReader::~WsFrameReader() {
  bool over = false;
  {
    MutexLock lock(state_->mutex);
    over = state_->end.has_value();
  }
  // This has to come before forget, as cancel sends nothing for an id without a handler.
  if (!over) transport_->cancel(id_);
  transport_->forget(id_);
}

bool WsFrameReader::Read(SubscribeFrameResponse* message) {
  MutexLock lock(state_->mutex);
  while (state_->messages.empty() && !state_->end) {
    state_->changed.wait(state_->mutex);
  }
  // Frames queued before the end are still handed out; only then does Read return false.
  if (state_->messages.empty()) return false;
  *message = std::move(state_->messages.front());
  state_->messages.pop_front();
  return true;
}

grpc::Status WsFrameReader::Finish() {
  MutexLock lock(state_->mutex);
  while (!state_->end) state_->changed.wait(state_->mutex);
  return *state_->end;
}

bool WsFrameReader::NextMessageSize(uint32_t* size) {
  *size = UINT32_MAX;
  return true;
}

void WsFrameReader::cancel() { transport_->cancel(id_); }

}  // namespace kavo
