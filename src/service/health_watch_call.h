#ifndef KAVO_SERVICE_HEALTH_WATCH_CALL_H_
#define KAVO_SERVICE_HEALTH_WATCH_CALL_H_

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/async_stream.h>

#include <absl/base/thread_annotations.h>

#include "common/mutex.h"
#include "health.pb.h"
#include "service/stream_call.h"

namespace kavo {

class KavoStreamService;

// One grpc.health.v1.Health/Watch call on the stream service's queues:
// sends the watched name's status (SERVICE_UNKNOWN for a name not served)
// and stays open. Statuses are set before the server starts and change only
// when it shuts down, which ends the call with UNAVAILABLE. Thread-safe;
// see StreamCall for its lifetime.
class HealthWatchCall final : public StreamCall {
 public:
  explicit HealthWatchCall(KavoStreamService& service);

  void request() override;
  bool handle(Op op, bool ok) override;
  void shutDown() override;

 private:
  // Finishes with UNAVAILABLE unless already finished or a write is out.
  void finishIfDue() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  KavoStreamService& service_;
  grpc::ServerContext context_;
  grpc::health::v1::HealthCheckRequest request_;  // filled before the accept
  grpc::ServerAsyncWriter<grpc::health::v1::HealthCheckResponse> writer_{
      &context_};

  // Guards the members below and every operation started on writer_.
  Mutex mutex_;
  int outstanding_ ABSL_GUARDED_BY(mutex_) = 0;
  bool accepted_ ABSL_GUARDED_BY(mutex_) = false;
  bool writing_ ABSL_GUARDED_BY(mutex_) = false;
  bool finished_ ABSL_GUARDED_BY(mutex_) = false;
  bool done_ ABSL_GUARDED_BY(mutex_) = false;
  bool shutdown_requested_ ABSL_GUARDED_BY(mutex_) = false;
};

}  // namespace kavo

#endif  // KAVO_SERVICE_HEALTH_WATCH_CALL_H_
