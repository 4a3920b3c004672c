/*
 * Drives one health watch through its completion-queue events: request starts the accept, the
 * accept event sends the single status, and shutDown ends the stream through finishIfDue.
 * outstanding_ counts the started operations whose events are still due, which decides when handle
 * may return false.
 */
#include "service/health_watch_call.h"

#include <optional>

#include "service/health_service.h"
#include "service/kavo_stream_service.h"

namespace kavo {

using grpc::health::v1::HealthCheckResponse;

HealthWatchCall::HealthWatchCall(KavoStreamService& service)
    : service_(service) {}

void HealthWatchCall::request() {
  {
    MutexLock lock(mutex_);
    outstanding_ = 1;  // the accept
  }
  // gRPC requires this before the call is requested.
  context_.AsyncNotifyWhenDone(tag(Op::kDone));
  service_.healthService()->requestWatch(
      &context_, &request_, &writer_, service_.callQueue(),
      service_.acceptQueue(), tag(Op::kAccept));
}

bool HealthWatchCall::handle(Op op, bool ok) {
  switch (op) {
    case Op::kAccept: {
      // No call arrived, so no done event will follow and nothing is left to wait for.
      if (!ok) return false;
      service_.acceptHealthWatch();
      const std::optional<HealthService::Status> status =
          service_.healthService()->status(request_.service());
      HealthCheckResponse response;
      response.set_status(status ? *status
                                 : HealthCheckResponse::SERVICE_UNKNOWN);
      MutexLock lock(mutex_);
      accepted_ = true;
      if (shutdown_requested_ || service_.shuttingDown()) {
        shutdown_requested_ = true;
        finishIfDue();
      } else {
        ++outstanding_;
        writing_ = true;
        writer_.Write(response, tag(Op::kWrite));
      }
      break;
    }
    case Op::kWrite: {
      MutexLock lock(mutex_);
      writing_ = false;
      // Makes up for a shutdown that finishIfDue put off while the write was out.
      if (shutdown_requested_) finishIfDue();
      break;
    }
    case Op::kMetadata:
    case Op::kRead:
    case Op::kFinish:
      break;
    case Op::kDone: {
      MutexLock lock(mutex_);
      done_ = true;
      // The done event is not counted in outstanding_, so it skips the decrement below.
      return outstanding_ != 0;
    }
  }
  MutexLock lock(mutex_);
  // With a write started, the count runs 1, 2, 1 on accept and reaches 0 on the write event; the
  // call then stays until done_ is set.
  --outstanding_;
  return !(done_ && outstanding_ == 0);
}

void HealthWatchCall::shutDown() {
  MutexLock lock(mutex_);
  shutdown_requested_ = true;
  if (accepted_) finishIfDue();
}

void HealthWatchCall::finishIfDue() {
  if (finished_ || writing_ || done_) return;
  finished_ = true;
  ++outstanding_;
  writer_.Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                              KavoStreamService::kShuttingDown),
                 tag(Op::kFinish));
}

}  // namespace kavo
