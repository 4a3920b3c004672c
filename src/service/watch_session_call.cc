/*
 * Carries one session tap through the tags that come back from the completion queue. request()
 * asks for the call; its accept tag runs open(), which admits the request, opens a watcher and
 * starts a TapStream, and that stream calls back into startWrite() and finish(). Each operation is
 * counted in outstanding_ when it starts and counted off when handle() has dealt with its tag; the
 * done tag is not counted. The TapStream takes its own lock before mutex_, so methods here copy
 * tap_ under mutex_ and call it after unlocking.
 */
#include "service/watch_session_call.h"

#include <string>
#include <utility>

#include "common/console.h"
#include "service/admission.h"
#include "service/kavo_admin_impl.h"
#include "service/kavo_stream_service.h"

namespace kavo {
namespace {

grpc::Status refusalStatus(AdminCore::WatchEnd refusal,
                           const std::string& text) {
  switch (refusal) {
    case AdminCore::WatchEnd::kSessionNotFound:
      return grpc::Status(grpc::StatusCode::NOT_FOUND, text);
    case AdminCore::WatchEnd::kTooManyChannels:
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, text);
    // Any other refusal, including a WatchEnd value added later, ends up here without a compiler
    // warning.
    default:
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, text);
  }
}

AccessScope scopeOf(const WatchSessionRequest& request) {
  return AccessScope::operators("WatchSession", request.session_id());
}

}  // namespace

WatchSessionCall::WatchSessionCall(KavoStreamService& service)
    : service_(service) {}

void WatchSessionCall::request() {
  {
    // The accept counts as outstanding until open() has returned.
    MutexLock lock(mutex_);
    outstanding_ = 1;
  }
  // gRPC wants the done notification registered before the call is requested.
  context_.AsyncNotifyWhenDone(tag(Op::kDone));
  service_.adminService()->requestWatchSession(
      &context_, &request_, &writer_, service_.callQueue(),
      service_.acceptQueue(), tag(Op::kAccept));
}

bool WatchSessionCall::handle(Op op, bool ok) {
  switch (op) {
    case Op::kAccept: {
      // No done tag follows for a call that never started, so the call is reported over right
      // here.
      if (!ok) return false;
      service_.acceptWatchSession();
      open();
      bool done = false;
      {
        // Pairs with the done case, which sets done_notified_ and reads opening_ in one section.
        // Whichever thread comes second sees the other's flag, so close() runs exactly once.
        MutexLock lock(mutex_);
        opening_ = false;
        done = done_notified_;
      }
      if (done) close();
      break;
    }
    case Op::kWrite: {
      std::shared_ptr<TapStream> tap;
      {
        MutexLock lock(mutex_);
        tap = tap_;
      }
      if (tap) tap->onWriteDone(ok);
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
      if (!opening) close();
      MutexLock lock(mutex_);
      // If the Finish tag is still due, outstanding_ is 1 and the call lives on; that tag then
      // lowers it to 0 and returns false below.
      done_ = true;
      return outstanding_ != 0;
    }
  }
  MutexLock lock(mutex_);
  --outstanding_;
  return !(done_ && outstanding_ == 0);
}

void WatchSessionCall::open() {
  if (grpc::Status refused = service_.admission().check(
          &context_, scopeOf(request_), request_.session_id());
      !refused.ok())
    return finishWith(refused);
  AdminCore& admin = service_.relay().admin();
  AdminCore::OpenedWatch opened = admin.openWatch(request_);
  if (!opened.watcher) {
    const std::string text = admin.refusalText(opened.refusal);
    if (opened.refusal != AdminCore::WatchEnd::kSessionNotFound) {
      Console::err("[❌ WatchSession ERROR] " + text);
    }
    return finishWith(refusalStatus(opened.refusal, text));
  }
  auto tap = std::make_shared<TapStream>(opened.watcher, *this);
  {
    MutexLock lock(mutex_);
    // shutDown() sets its flag and reads tap_ in one section, so either the flag is seen here or
    // shutDown() finds the tap and ends it.
    if (shutdown_requested_ || service_.shuttingDown()) {
      // tap_ stays unset on this path, so close() will return early and the watcher has to be
      // closed here.
      admin.closeWatch(opened.watcher);
      ++outstanding_;
      writer_.Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                  KavoStreamService::kShuttingDown),
                     tag(Op::kFinish));
      return;
    }
    ++outstanding_;
    // Started before tap_ is published, so that no Write or Finish of the tap can come ahead of
    // the headers.
    writer_.SendInitialMetadata(tag(Op::kMetadata));
    tap_ = tap;
  }
  tap->start();
}

void WatchSessionCall::close() {
  std::shared_ptr<TapStream> tap;
  {
    MutexLock lock(mutex_);
    tap = tap_;
  }
  // A call refused in open() has no tap to end.
  if (!tap) return;
  tap->end(std::nullopt);
  service_.relay().admin().closeWatch(tap->watcher());
}

void WatchSessionCall::shutDown() {
  std::shared_ptr<TapStream> tap;
  {
    MutexLock lock(mutex_);
    shutdown_requested_ = true;
    tap = tap_;
  }
  if (tap) tap->end(absl::UnavailableError(KavoStreamService::kShuttingDown));
}

void WatchSessionCall::recheckToken() {
  std::shared_ptr<TapStream> tap;
  {
    MutexLock lock(mutex_);
    if (revoked_) return;
    tap = tap_;
  }
  if (!tap) return;
  // The check prints the refusal line, once: the tap then ends.
  const grpc::Status allowed =
      service_.admission().authorizer().check(&context_, scopeOf(request_));
  if (allowed.ok()) return;
  {
    MutexLock lock(mutex_);
    // Set before the tap ends, so a later recheck returns early.
    revoked_ = true;
  }
  // The cast holds because both libraries number their codes alike, for example PERMISSION_DENIED
  // is 7 in each.
  tap->end(absl::Status(static_cast<absl::StatusCode>(allowed.error_code()),
                        allowed.error_message()));
}

void WatchSessionCall::startWrite(const wire::WatchedFrame& message) {
  MutexLock lock(mutex_);
  // Counted in the section that starts the write, since another thread may handle the tag at once.
  // gRPC allows one write in flight; nothing here queues a second, so the caller must wait for
  // onWriteDone().
  ++outstanding_;
  writer_.Write(message, tag(Op::kWrite));
}

void WatchSessionCall::finish(const absl::Status& status) {
  finishWith(Admission::toGrpc(status));
}

void WatchSessionCall::finishWith(const grpc::Status& status) {
  MutexLock lock(mutex_);
  ++outstanding_;
  writer_.Finish(status, tag(Op::kFinish));
}

}  // namespace kavo
