#include "service/publish_frames_call.h"

#include <utility>

#include "common/console.h"
#include "common/text_escape.h"
#include "kavomesh_wire.pb.h"
#include "relay/frame_bytes.h"
#include "service/kavo_stream_service.h"

namespace kavo {
namespace {

constexpr char kTag[] = "[📤 PublishFrames] ";
constexpr char kUnreadable[] =
    "Message could not be read: not a valid PublishFrameRequest";

}  // namespace

PublishFramesCall::PublishFramesCall(KavoStreamService& service)
    : service_(service) {}

void PublishFramesCall::request() {
  {
    // The accept counts as outstanding until accepted() has returned: the
    // done notification may be handled on another queue thread meanwhile,
    // and must not let the call be deleted under it.
    MutexLock lock(mutex_);
    outstanding_ = 1;
  }
  context_.AsyncNotifyWhenDone(tag(Op::kDone));
  service_.asyncService().requestPublishFrames(
      &context_, &stream_, service_.callQueue(), service_.acceptQueue(),
      tag(Op::kAccept));
}

bool PublishFramesCall::handle(Op op, bool ok) {
  switch (op) {
    case Op::kAccept:
      if (!ok) return false;  // never started; no other tag comes back
      service_.acceptPublishFrames();
      accepted();
      break;
    case Op::kRead:
      if (ok) {
        published();
      } else {
        // The client closed its side, or the call broke.
        MutexLock lock(mutex_);
        reading_ = false;
        reads_closed_ = true;
        advanceLocked();
      }
      break;
    case Op::kWrite: {
      MutexLock lock(mutex_);
      writing_ = false;
      if (ok) {
        answers_.pop_front();
      } else {
        // Broken call: nothing more can be written; the done notification
        // follows.
        answers_.clear();
        reads_closed_ = true;
        finishing_ = true;
        if (end_reason_.empty()) end_reason_ = "write failed";
      }
      advanceLocked();
      break;
    }
    case Op::kMetadata:
    case Op::kFinish:
      break;
    case Op::kDone: {
      MutexLock lock(mutex_);
      if (end_reason_.empty()) {
        end_reason_ =
            context_.IsCancelled() ? "cancelled by client" : "completed";
      }
      Console::out(std::string(kTag) + "Stream ended: peer=" +
                   escapeControl(context_.peer()) + ", client_name='" +
                   client_ + "', frames_accepted=" + std::to_string(accepted_) +
                   ", frames_refused=" + std::to_string(refused_) + " (" +
                   end_reason_ + ")");
      done_ = true;
      return outstanding_ != 0;
    }
  }
  // The operation counts as outstanding until here, so that the call is
  // not deleted while its completion is still being handled.
  MutexLock lock(mutex_);
  --outstanding_;
  return !(done_ && outstanding_ == 0);
}

void PublishFramesCall::accepted() {
  MutexLock lock(mutex_);
  if (shutdown_requested_ || service_.shuttingDown()) {
    end_reason_ = "server shutting down";
    finishLocked(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                              KavoStreamService::kShuttingDown));
    return;
  }
  Console::out(std::string(kTag) +
               "Stream opened: peer=" + escapeControl(context_.peer()));
  advanceLocked();
}

void PublishFramesCall::published() {
  grpc::ByteBuffer bytes;
  {
    // reading_ stays set until the request has been published, so that a
    // write completing meanwhile starts no read: requests are published
    // one at a time, in order.
    MutexLock lock(mutex_);
    bytes.Swap(&request_);
  }
  wire::PublishFrameRequest request;
  if (!grpc::SerializationTraits<wire::PublishFrameRequest>::Deserialize(
           &bytes, &request)
           .ok() ||
      !FrameBytes::valid(request.frame())) {
    return refuse(
        grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, kUnreadable));
  }
  {
    MutexLock lock(mutex_);
    if (accepted_ + refused_ == 0)
      client_ = escapeControl(request.client_name());
  }
  PublishFrameResponse answer;
  if (grpc::Status refused = service_.admission().run(
          &context_,
          AccessScope::client("PublishFrames", request.session_id(),
                              request.client_name()),
          request.session_id(), &answer,
          [&] {
            service_.core().publishFrame(
                request, &answer, ForwarderCore::PublishLines::kRefusalsOnly);
          });
      !refused.ok())
    return refuse(refused);
  MutexLock lock(mutex_);
  reading_ = false;
  ++(answer.success() ? accepted_ : refused_);
  if (finishing_) return;  // the answer has no call left to go to
  answers_.push_back(std::move(answer));
  advanceLocked();
}

void PublishFramesCall::refuse(const grpc::Status& status) {
  MutexLock lock(mutex_);
  reading_ = false;
  reads_closed_ = true;
  refusal_ = status;
  end_reason_ = "refused: " + status.error_message();
  advanceLocked();
}

void PublishFramesCall::advanceLocked() {
  if (finishing_) return;
  if (!writing_ && !answers_.empty()) {
    writing_ = true;
    ++outstanding_;
    grpc::WriteOptions options;
    // More answers are waiting: let the transport gather them into fewer
    // packets; the last one of a burst goes out without the hint.
    if (answers_.size() > 1) options.set_buffer_hint();
    stream_.Write(answers_.front(), options, tag(Op::kWrite));
  }
  if (shutdown_requested_) {
    if (!writing_)
      finishLocked(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                KavoStreamService::kShuttingDown));
    return;
  }
  if (refusal_) {
    // No more reads: the call ends with the refusal after the answers
    // before it.
    if (!writing_ && answers_.empty()) finishLocked(*refusal_);
    return;
  }
  if (!reading_ && !reads_closed_ && answers_.size() < kAnswerWindow) {
    reading_ = true;
    ++outstanding_;
    stream_.Read(&request_, tag(Op::kRead));
  }
  if (reads_closed_ && !reading_ && !writing_ && answers_.empty()) {
    finishLocked(refusal_.value_or(grpc::Status::OK));
  }
}

void PublishFramesCall::finishLocked(const grpc::Status& status) {
  if (finishing_) return;
  finishing_ = true;
  ++outstanding_;
  stream_.Finish(status, tag(Op::kFinish));
}

void PublishFramesCall::shutDown() {
  MutexLock lock(mutex_);
  shutdown_requested_ = true;
  if (end_reason_.empty()) end_reason_ = "server shutting down";
  // Before the call was accepted there is nothing to finish yet: accepted()
  // sees the flag.
  if (reading_ || writing_ || !answers_.empty()) advanceLocked();
}

}  // namespace kavo
