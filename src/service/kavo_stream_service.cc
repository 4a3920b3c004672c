#include "service/kavo_stream_service.h"

#include <utility>

#include "service/publish_frames_call.h"
#include "service/stream_frames_call.h"
#include "service/watch_session_call.h"

namespace kavo {

KavoStreamService::KavoStreamService(Relay& relay, const Authorizer& authorizer)
    : relay_(relay), admission_(authorizer) {}

KavoStreamService::~KavoStreamService() { stop(); }

void KavoStreamService::addTo(grpc::ServerBuilder& builder) {
  builder.RegisterService(&async_service_);
  queue_ = builder.AddCompletionQueue();
}

void KavoStreamService::start() {
  acceptStreamFrames();
  acceptPublishFrames();
  if (admin_service_ != nullptr) acceptWatchSession();
  if (admission_.authorizer().enabled()) {
    token_recheck_.start(kTokenRecheckUs, [this] { recheckTokens(); });
  }
  for (int i = 0; i < kQueueThreads; ++i) {
    threads_.emplace_back([this] { serve(); });
  }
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

void KavoStreamService::recheckTokens() {
  MutexLock lock(calls_mutex_);
  for (StreamCall* call : calls_) call->recheckToken();
}

void KavoStreamService::accept(std::unique_ptr<StreamCall> call) {
  MutexLock lock(calls_mutex_);
  // After stop() has begun the queue may be shut down: no new requests.
  if (!accepting_) return;
  StreamCall* raw = call.release();
  calls_.insert(raw);
  raw->request();
}

void KavoStreamService::endStreams() {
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
  token_recheck_.stop();
  if (!queue_) return;
  queue_->Shutdown();
  if (threads_.empty()) {
    serve();  // never started: drain here
  }
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  MutexLock lock(calls_mutex_);
  for (StreamCall* call : calls_) delete call;
  calls_.clear();
}

void KavoStreamService::serve() {
  void* raw = nullptr;
  bool ok = false;
  while (queue_->Next(&raw, &ok)) {
    auto* tag = static_cast<StreamCall::Tag*>(raw);
    if (!tag->call->handle(tag->op, ok)) forget(tag->call);
  }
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
