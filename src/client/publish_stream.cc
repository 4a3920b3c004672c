/*
 * Runs one two-way publish call through a common reader-writer interface, over gRPC or WebSocket.
 * Writing and reading have separate mutexes, so a blocked `read` does not hold up `write`.
 * Whichever of `read` and `close` first meets the end takes the final status under the read mutex,
 * and `close` returns it. In push mode a thread loops over `read` and hands each answer to the
 * handler.
 */
#include "client/publish_stream.h"

#include <utility>

#include "client/session_metadata.h"
#include "client/ws_publish_stream_io.h"
#include "kavomesh_stream.grpc.pb.h"

namespace kavo {

PublishStream::PublishStream(std::shared_ptr<grpc::Channel> channel,
                             uint32_t session_id, std::string client_name,
                             uint32_t channel_id, Handler handler)
    : channel_(std::move(channel)), handler_(std::move(handler)) {
  request_.set_session_id(session_id);
  request_.set_channel_id(channel_id);
  request_.set_client_name(std::move(client_name));
  // Metadata goes out when the call starts, so it must be added before PublishFrames.
  SessionMetadata::addTo(&context_, session_id);
  KavoStream::Stub stub(channel_);
  stream_ = stub.PublishFrames(&context_);
  // Started last, because `deliver` reads from `stream_` at once.
  if (handler_) thread_ = std::thread([this] { deliver(); });
}

PublishStream::PublishStream(std::shared_ptr<WsTransport> transport,
                             uint32_t session_id, std::string client_name,
                             uint32_t channel_id, Handler handler)
    : handler_(std::move(handler)) {
  request_.set_session_id(session_id);
  request_.set_channel_id(channel_id);
  request_.set_client_name(std::move(client_name));
  auto stream = std::make_unique<WsPublishStreamIo>(std::move(transport));
  ws_stream_ = stream.get();
  stream_ = std::move(stream);
  if (handler_) thread_ = std::thread([this] { deliver(); });
}

PublishStream::~PublishStream() { close(); }

bool PublishStream::write(const DataFrame& frame) {
  MutexLock lock(write_mutex_);
  // gRPC forbids a Write after WritesDone.
  if (writes_done_) return false;
  *request_.mutable_frame() = frame;
  if (!stream_->Write(request_)) return false;
  written_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool PublishStream::read(PublishFrameResponse* answer) {
  MutexLock lock(read_mutex_);
  // Nothing may be read once Finish has run.
  if (finished_) return false;
  if (stream_->Read(answer)) {
    answers_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  finishLocked(nullptr);
  return false;
}

void PublishStream::cancel() {
  // Set before cancelling, so that a reader woken by the cancel finds the flag when it takes the
  // status. No lock is taken, as a blocked `read` holds read_mutex_.
  cancelled_.store(true);
  context_.TryCancel();
  if (ws_stream_ != nullptr) ws_stream_->cancel();
}

void PublishStream::finishLocked(std::vector<PublishFrameResponse>* unread) {
  // Finish may only follow a Read that returned false.
  PublishFrameResponse answer;
  while (stream_->Read(&answer)) {
    answers_.fetch_add(1, std::memory_order_relaxed);
    if (unread != nullptr) unread->push_back(answer);
  }
  status_ = ClientStatus::streamEnd("PublishFrames", stream_->Finish(),
                                    cancelled_.load());
  finished_ = true;
}

ClientStatus PublishStream::close(std::vector<PublishFrameResponse>* unread) {
  {
    MutexLock lock(write_mutex_);
    if (!writes_done_) {
      writes_done_ = true;
      stream_->WritesDone();
    }
  }
  // A thread cannot join itself. After the join `finished_` is already true, so `unread` stays
  // untouched in push mode.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  }
  MutexLock lock(read_mutex_);
  if (!finished_) finishLocked(unread);
  return status_;
}

ClientStatus PublishStream::answerStatus(const PublishFrameResponse& answer) {
  if (answer.success()) return ClientStatus();
  return ClientStatus::application("PublishFrames", answer.error());
}

// `read` releases its lock before the handler runs.
void PublishStream::deliver() {
  PublishFrameResponse answer;
  while (read(&answer)) handler_(answer);
}

}  // namespace kavo
