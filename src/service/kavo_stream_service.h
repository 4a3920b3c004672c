#ifndef KAVO_SERVICE_KAVO_STREAM_SERVICE_H_
#define KAVO_SERVICE_KAVO_STREAM_SERVICE_H_

#include <grpcpp/grpcpp.h>

#include <absl/base/thread_annotations.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "common/cond_var.h"
#include "common/mutex.h"
#include "common/periodic_task.h"
#include "kavomesh_stream.grpc.pb.h"
#include "kavomesh_wire.pb.h"
#include "relay/relay.h"
#include "security/authorizer.h"
#include "service/admission.h"
#include "service/passive_completion_queue.h"
#include "service/stream_call.h"

namespace kavo {

class HealthService;
class KavoAdminImpl;

// Serves kavo.KavoStream (StreamFrames and PublishFrames), the session taps
// and the health watches beside the synchronous services, on gRPC's
// asynchronous API: the calls' operations complete on one queue that does
// not poll, served by a fixed pair of threads, so an open stream holds no
// thread and any number of them add none; new calls are taken from the
// accept queue by one more thread. The network is polled only by the
// synchronous server's threads, as if no stream service were there: a
// waiter on a polling queue would take turns at reading every connection
// and cost each unary call a thread switch. The callback API is avoided on
// purpose: with the Debian gRPC its executor makes the whole server stall
// about every second while no stream is busy, and its threads poll.
//
// Life cycle, driven by the owner of the gRPC server:
//   addTo(builder) before the server is built; start() once it runs;
//   endStreams() before the server's Shutdown; stop() after it (also when
//   the server failed to start). The destructor requires stop().
// Thread-safe after start().
class KavoStreamService {
 public:
  static constexpr int kQueueThreads = 2;
  // How often arrivals are taken: every kAcceptPollMin after an arrival,
  // twice as long after each look that found none, up to kAcceptPollMax,
  // which is the longest a new stream waits for its first answer beyond
  // its own work. An idle server looks about 50 times a second.
  static constexpr std::chrono::milliseconds kAcceptPollMin{2};
  static constexpr std::chrono::milliseconds kAcceptPollMax{20};
  static constexpr int64_t kTokenRecheckUs = 1000000;
  static constexpr char kShuttingDown[] = "Server shutting down";

  // The generated asynchronous service, asked for its calls in the
  // server's wire views: a stream's deliveries carry the queued frame bytes
  // as they are, and publish-stream requests arrive as raw bytes that the
  // call decodes itself.
  class WireService final : public KavoStream::AsyncService {
   public:
    void requestStreamFrames(
        grpc::ServerContext* context, SubscribeFrameRequest* request,
        grpc::ServerAsyncWriter<wire::SubscribeFrameResponse>* writer,
        grpc::CompletionQueue* call_queue,
        grpc::ServerCompletionQueue* accept_queue, void* tag) {
      RequestAsyncServerStreaming(0, context, request, writer, call_queue,
                                  accept_queue, tag);
    }
    void requestPublishFrames(
        grpc::ServerContext* context,
        grpc::ServerAsyncReaderWriter<PublishFrameResponse, grpc::ByteBuffer>*
            stream,
        grpc::CompletionQueue* call_queue,
        grpc::ServerCompletionQueue* accept_queue, void* tag) {
      RequestAsyncBidiStreaming(1, context, stream, call_queue, accept_queue,
                                tag);
    }
  };

  // Both must outlive the service; every stream, and every frame published
  // on one, is admitted through `authorizer` first.
  explicit KavoStreamService(Relay& relay,
                             const Authorizer& authorizer = Authorizer::open());
  ~KavoStreamService();
  KavoStreamService(const KavoStreamService&) = delete;
  KavoStreamService& operator=(const KavoStreamService&) = delete;

  // Registers the service and adds its completion queues. Requires: a
  // synchronous service is registered on `builder` as well; its threads
  // poll the network for every call, this service's included.
  void addTo(grpc::ServerBuilder& builder);
  // Serves the admin service's session taps on the same queue. Requires:
  // before start(); `admin` outlives this service.
  void serveWatches(KavoAdminImpl& admin) { admin_service_ = &admin; }
  // Serves the health service's Watch calls on the same queues. Requires:
  // before start(); `health` outlives this service.
  void serveHealth(HealthService& health) { health_service_ = &health; }
  // Waits for the first calls and starts the queue threads.
  void start();
  // Ends every open stream with UNAVAILABLE and answers new ones so.
  void endStreams();
  // Shuts the queue down, drains it, joins its threads and deletes what is
  // left. Requires: the server has been shut down, or was never started.
  void stop();

  // For the calls.
  Relay& relay() { return relay_; }
  ForwarderCore& core() { return relay_.core(); }
  KavoAdminImpl* adminService() { return admin_service_; }
  HealthService* healthService() { return health_service_; }
  SessionManager& sessions() { return relay_.sessions(); }
  StreamRegistry& streams() { return relay_.streams(); }
  const Admission& admission() const { return admission_; }
  WireService& asyncService() { return async_service_; }
  // A call's operations complete on callQueue(); its arrival on
  // acceptQueue().
  grpc::CompletionQueue* callQueue() { return &call_queue_; }
  grpc::ServerCompletionQueue* acceptQueue() { return accept_queue_.get(); }
  bool shuttingDown() const { return shutting_down_.load(); }
  // Asks for the next call of each kind; nothing once stop() has begun.
  void acceptStreamFrames();
  void acceptPublishFrames();
  void acceptWatchSession();
  void acceptHealthWatch();
  // Puts every open call to the authorizer again (see
  // StreamCall::recheckToken).
  void recheckTokens();

  // Calls accepted or waiting to be, for tests.
  size_t callCount() const;

 private:
  void accept(std::unique_ptr<StreamCall> call);
  // One call queue thread: hands each completed tag to its call.
  void serve();
  // The accept thread: takes the arrivals of new calls, see kAcceptPollMin.
  void serveAccepts();
  // Hands every tag ready on the accept queue to its call, without waiting;
  // sets `took` when there was one. Returns false once the queue is shut
  // down and drained.
  bool takeAccepts(bool* took);
  // Hands a completed tag from either queue to its call.
  void deliver(void* raw, bool ok);
  void forget(StreamCall* call);

  Relay& relay_;
  const Admission admission_;
  WireService async_service_;
  KavoAdminImpl* admin_service_ = nullptr;   // when taps are served here
  HealthService* health_service_ = nullptr;  // when health watches are
  // Where new calls arrive. gRPC requires a server queue, which polls the
  // network while waited on; it is looked at from time to time instead, so
  // that no thread of this service takes part in polling.
  std::unique_ptr<grpc::ServerCompletionQueue> accept_queue_;
  PassiveCompletionQueue call_queue_;
  std::atomic<bool> shutting_down_{false};

  // Guards calls_ and accepting_. Taken before a call's own lock
  // (endStreams shuts calls down under it); never taken under one.
  mutable Mutex calls_mutex_;
  // Owned; deleted when over.
  std::set<StreamCall*> calls_ ABSL_GUARDED_BY(calls_mutex_);
  bool accepting_ ABSL_GUARDED_BY(calls_mutex_) = true;

  std::vector<std::thread> threads_;  // joined by stop()
  std::thread accept_thread_;         // joined by stop()
  // Wakes the accept thread early when stop() begins.
  Mutex accept_mutex_;
  CondVar accept_wake_;
  bool accept_stopping_ ABSL_GUARDED_BY(accept_mutex_) = false;
  // With access tokens: rechecks the open calls every second, so that a
  // revoked token ends them. Stopped by stop().
  PeriodicTask token_recheck_;
};

}  // namespace kavo

#endif  // KAVO_SERVICE_KAVO_STREAM_SERVICE_H_
