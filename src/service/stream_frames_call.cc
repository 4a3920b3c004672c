#include "service/stream_frames_call.h"

#include <string>
#include <utility>

#include "common/console.h"
#include "common/text_escape.h"
#include "service/admission.h"
#include "service/kavo_stream_service.h"
#include "service/session_routing.h"

namespace kavo {
namespace {

constexpr char kTag[] = "[📡 StreamFrames] ";
constexpr char kErrorTag[] = "[❌ StreamFrames ERROR] ";

std::string describe(const SubscribeFrameRequest& request) {
  return "session_id=" + std::to_string(request.session_id()) +
         ", channel_id=" + std::to_string(request.channel_id()) +
         ", client_name='" + escapeControl(request.client_name()) + "'";
}

}  // namespace

StreamFramesCall::StreamFramesCall(KavoStreamService& service)
    : service_(service) {}

void StreamFramesCall::request() {
  {
    // The accept counts as outstanding until open() has returned: the done
    // notification may be handled on another queue thread meanwhile, and
    // must not let the call be deleted under open().
    MutexLock lock(mutex_);
    outstanding_ = 1;
  }
  context_.AsyncNotifyWhenDone(tag(Op::kDone));
  service_.asyncService().requestStreamFrames(
      &context_, &request_, &writer_, service_.callQueue(),
      service_.acceptQueue(), tag(Op::kAccept));
}

bool StreamFramesCall::handle(Op op, bool ok) {
  switch (op) {
    case Op::kAccept:
      // Not ok: the server is shutting down and the call never started, so
      // no other tag of it will come back.
      if (!ok) return false;
      service_.acceptStreamFrames();
      open();
      finishOpening();
      break;
    case Op::kWrite: {
      std::shared_ptr<FrameStream> stream;
      {
        MutexLock lock(mutex_);
        stream = stream_;
      }
      if (stream) stream->onWriteDone(ok);
      break;
    }
    case Op::kMetadata:
    case Op::kFinish:
    case Op::kRead:
      break;
    case Op::kDone: {
      bool opening = false;
      {
        MutexLock lock(mutex_);
        done_notified_ = true;
        opening = opening_;
      }
      // While open() runs, it closes the call itself when it is done.
      if (!opening) close();
      // done_ is set and read in one section, so that exactly one thread
      // sees the call over: this one, or the one whose operation is the
      // last outstanding.
      MutexLock lock(mutex_);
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

void StreamFramesCall::open() {
  const Authorizer& authorizer = service_.admission().authorizer();
  if (grpc::Status refused = authorizer.check(
          &context_, AccessScope::client("StreamFrames", request_.session_id(),
                                         request_.client_name()));
      !refused.ok())
    return finishWith(refused);
  const grpc::Status routing =
      SessionRouting::check(&context_, request_.session_id());
  if (!routing.ok()) return refuse(routing, routing.error_message());
  ForwarderCore::FrameStreamCheck check =
      service_.core().checkFrameStream(request_);
  const std::string session = std::to_string(request_.session_id());
  const std::string channel = std::to_string(request_.channel_id());
  switch (check.refusal) {
    case ForwarderCore::StreamRefusal::kNone:
      break;
    case ForwarderCore::StreamRefusal::kSessionNotFound:
      return refuse(
          grpc::Status(grpc::StatusCode::NOT_FOUND, "Session not found"),
          "Session " + session + " not found");
    case ForwarderCore::StreamRefusal::kChannelNotFound:
      return refuse(
          grpc::Status(grpc::StatusCode::NOT_FOUND, "Channel not found"),
          "Channel " + channel + " not found in session " + session);
    case ForwarderCore::StreamRefusal::kNotSubscriber: {
      const std::string text = "Client '" +
                               escapeControl(request_.client_name()) +
                               "' is not a subscriber of channel " + channel +
                               " in session " + session;
      return refuse(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, text),
                    text);
    }
  }
  // Holds the session against the idle cleanup until the call is done.
  if (!service_.sessions().openStream(request_.session_id())) {
    return refuse(
        grpc::Status(grpc::StatusCode::NOT_FOUND, "Session not found"),
        "Session " + session + " not found");
  }
  auto stream = std::make_shared<FrameStream>(
      service_.core(), std::move(check.channel), request_, *this);
  {
    MutexLock lock(mutex_);
    if (shutdown_requested_ || service_.shuttingDown()) {
      ++outstanding_;
      writer_.Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                  KavoStreamService::kShuttingDown),
                     tag(Op::kFinish));
      service_.sessions().closeStream(request_.session_id());
      return;
    }
    // Headers go out at once, so a client can tell that its stream is open
    // before the first frame.
    ++outstanding_;
    writer_.SendInitialMetadata(tag(Op::kMetadata));
    stream_ = stream;
  }
  if (std::shared_ptr<FrameStream> older = service_.streams().replace(stream)) {
    older->end(absl::AbortedError("Stream replaced by a newer stream for the "
                                  "same session, channel and client"),
               "replaced by a newer stream");
  }
  Console::out(std::string(kTag) + "Stream opened: " + describe(request_) +
               ", max_count=" + std::to_string(request_.max_count()));
  stream->start();
}

void StreamFramesCall::refuse(const grpc::Status& status,
                              const std::string& line) {
  Console::err(kErrorTag + line);
  MutexLock lock(mutex_);
  ++outstanding_;
  writer_.Finish(status, tag(Op::kFinish));
}

void StreamFramesCall::finishOpening() {
  bool done = false;
  {
    MutexLock lock(mutex_);
    opening_ = false;
    done = done_notified_;
  }
  // The done notification came while the stream was being opened.
  if (done) close();
}

void StreamFramesCall::close() {
  std::shared_ptr<FrameStream> stream;
  {
    MutexLock lock(mutex_);
    stream = stream_;
  }
  if (!stream) return;
  stream->end(std::nullopt,
              context_.IsCancelled() ? "cancelled by client" : "finished");
  service_.streams().remove(*stream);
  service_.sessions().closeStream(request_.session_id());
  Console::out(
      std::string(kTag) + "Stream ended: " + describe(request_) +
      ", frames_delivered=" + std::to_string(stream->framesDelivered()) + " (" +
      stream->endReason() + ")");
}

void StreamFramesCall::shutDown() {
  std::shared_ptr<FrameStream> stream;
  {
    MutexLock lock(mutex_);
    shutdown_requested_ = true;
    stream = stream_;
  }
  if (stream) {
    stream->end(absl::UnavailableError(KavoStreamService::kShuttingDown),
                "server shutting down");
  }
}

void StreamFramesCall::recheckToken() {
  std::shared_ptr<FrameStream> stream;
  {
    MutexLock lock(mutex_);
    if (revoked_) return;
    stream = stream_;
  }
  if (!stream) return;
  // The check prints the refusal line, once: the stream then ends.
  const grpc::Status allowed = service_.admission().authorizer().check(
      &context_, AccessScope::client("StreamFrames", request_.session_id(),
                                     request_.client_name()));
  if (allowed.ok()) return;
  {
    MutexLock lock(mutex_);
    revoked_ = true;
  }
  stream->end(absl::Status(static_cast<absl::StatusCode>(allowed.error_code()),
                           allowed.error_message()),
              "access revoked");
}

void StreamFramesCall::startWrite(const wire::SubscribeFrameResponse& message) {
  MutexLock lock(mutex_);
  ++outstanding_;
  writer_.Write(message, tag(Op::kWrite));
}

void StreamFramesCall::finish(const absl::Status& status) {
  finishWith(Admission::toGrpc(status));
}

void StreamFramesCall::finishWith(const grpc::Status& status) {
  MutexLock lock(mutex_);
  ++outstanding_;
  writer_.Finish(status, tag(Op::kFinish));
}

}  // namespace kavo
