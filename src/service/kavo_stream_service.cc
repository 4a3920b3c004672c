/*
 * Takes each asynchronous call from arrival to deletion. An accept method puts a new call object
 * into calls_ and asks gRPC for an arrival; when that or a later operation completes, a thread of
 * this service passes its tag to the call's handle(). A false result removes and deletes the call.
 * calls_mutex_ lets the shutdown and the token recheck walk the open calls while other threads add
 * and remove them.
 */
#include "service/kavo_stream_service.h"

#include <algorithm>
#include <utility>

#include "service/health_watch_call.h"
#include "service/publish_frames_call.h"
#include "service/stream_frames_call.h"
#include "service/watch_session_call.h"

namespace kavo {

KavoStreamService::KavoStreamService(Relay& relay, const Authorizer& authorizer)
    : relay_(relay), admission_(authorizer) {}

KavoStreamService::~KavoStreamService() { stop(); }

void KavoStreamService::addTo(grpc::ServerBuilder& builder) {
  builder.RegisterService(&async_service_);
  accept_queue_ = builder.AddCompletionQueue(false);
}

void KavoStreamService::start() {
  acceptStreamFrames();
  acceptPublishFrames();
  if (admin_service_ != nullptr) acceptWatchSession();
  if (health_service_ != nullptr) acceptHealthWatch();
  if (admission_.authorizer().enabled()) {
    token_recheck_.start(kTokenRecheckUs, [this] { recheckTokens(); });
  }
  for (int i = 0; i < kQueueThreads; ++i) {
    threads_.emplace_back([this] { serve(); });
  }
  accept_thread_ = std::thread([this] { serveAccepts(); });
}

void KavoStreamService::acceptStreamFrames() {
  accept(std::make_unique<StreamFramesCall>(*this));
}

void KavoStreamService::acceptPublishFrames() {
  accept(std::make_unique<PublishFramesCall>(*this));
}

void KavoStreamService::acceptWatchSession() {
  accept(std::make_unique<WatchSessionCall>(*this));
}

void KavoStreamService::acceptHealthWatch() {
  accept(std::make_unique<HealthWatchCall>(*this));
}

void KavoStreamService::recheckTokens() {
  MutexLock lock(calls_mutex_);
  for (StreamCall* call : calls_) call->recheckToken();
}

// The lock is held through request(), so stop() cannot shut the queue down between the check and
// the request. The call enters calls_ first, since its tag may complete on another thread at once.
void KavoStreamService::accept(std::unique_ptr<StreamCall> call) {
  MutexLock lock(calls_mutex_);
  // After stop() has begun the queue may be shut down: no new requests.
  if (!accepting_) return;
  StreamCall* raw = call.release();
  calls_.insert(raw);
  raw->request();
}

void KavoStreamService::endStreams() {
  // Set before the walk, so that a call accepted after its turn still sees the flag and ends
  // itself.
  shutting_down_ = true;
  MutexLock lock(calls_mutex_);
  for (StreamCall* call : calls_) call->shutDown();
}

void KavoStreamService::stop() {
  {
    MutexLock lock(calls_mutex_);
    if (!accepting_) return;
    accepting_ = false;
  }
  shutting_down_ = true;
  // Called without calls_mutex_, which recheckTokens() takes itself.
  token_recheck_.stop();
  // Never started (the server failed to start): nothing was asked of the
  // queues, and their destructors shut them down.
  if (!accept_queue_ || !accept_thread_.joinable()) return;
  // The server is down: every call's operations have completed or will
  // complete as failed, so both queues drain.
  accept_queue_->Shutdown();
  {
    MutexLock lock(accept_mutex_);
    accept_stopping_ = true;
  }
  accept_wake_.notifyAll();
  accept_thread_.join();
  // Waits for the accept thread to be gone, since an arrival handled there can start operations on
  // this queue.
  call_queue_.Shutdown();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  MutexLock lock(calls_mutex_);
  for (StreamCall* call : calls_) delete call;
  calls_.clear();
}

void KavoStreamService::serve() {
  void* raw = nullptr;
  bool ok = false;
  while (call_queue_.Next(&raw, &ok)) deliver(raw, ok);
}

void KavoStreamService::serveAccepts() {
  std::chrono::milliseconds interval = kAcceptPollMin;
  bool took = false;
  while (takeAccepts(&took)) {
    // After looks that find nothing the waits grow 4, 8, 16, 20 ms; an arrival brings the next one
    // back to 2 ms. Once stopping, the wait is skipped and the loop runs until the queue reports
    // SHUTDOWN.
    interval = took ? kAcceptPollMin : std::min(interval * 2, kAcceptPollMax);
    const auto until = std::chrono::steady_clock::now() + interval;
    MutexLock lock(accept_mutex_);
    while (!accept_stopping_ && accept_wake_.waitUntil(accept_mutex_, until)) {
    }
  }
}

bool KavoStreamService::takeAccepts(bool* took) {
  void* raw = nullptr;
  bool ok = false;
  // A deadline already past makes AsyncNext return TIMEOUT at once when no tag is ready.
  const gpr_timespec now = gpr_time_0(GPR_CLOCK_MONOTONIC);
  *took = false;
  for (;;) {
    switch (accept_queue_->AsyncNext(&raw, &ok, now)) {
      case grpc::CompletionQueue::SHUTDOWN:
        return false;
      case grpc::CompletionQueue::TIMEOUT:
        return true;
      case grpc::CompletionQueue::GOT_EVENT: {
        *took = true;
        deliver(raw, ok);
        break;
      }
    }
  }
}

void KavoStreamService::deliver(void* raw, bool ok) {
  auto* tag = static_cast<StreamCall::Tag*>(raw);
  // After a true result another thread may already have deleted the call, and its tag with it, so
  // the tag is read again only on false.
  if (!tag->call->handle(tag->op, ok)) forget(tag->call);
}

void KavoStreamService::forget(StreamCall* call) {
  {
    MutexLock lock(calls_mutex_);
    calls_.erase(call);
  }
  delete call;
}

size_t KavoStreamService::callCount() const {
  MutexLock lock(calls_mutex_);
  return calls_.size();
}

}  // namespace kavo
