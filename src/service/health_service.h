#ifndef KAVO_SERVICE_HEALTH_SERVICE_H_
#define KAVO_SERVICE_HEALTH_SERVICE_H_

#include <grpcpp/grpcpp.h>

#include <absl/base/thread_annotations.h>
#include <map>
#include <optional>
#include <string>

#include "common/mutex.h"
#include "health.grpc.pb.h"

namespace kavo {

// grpc.health.v1.Health: Check answers from the table of served names set
// before the server starts; Watch is served on the stream service's queues
// (see HealthWatchCall), so that the health service adds no thread that
// polls the network. gRPC's own health service would add two, and every
// unary call would then pay a thread switch to them. Thread-safe.
class HealthService final
    : public grpc::health::v1::Health::WithAsyncMethod_Watch<
          grpc::health::v1::Health::Service> {
 public:
  using Status = grpc::health::v1::HealthCheckResponse::ServingStatus;

  // `name` "" stands for the whole server.
  void setServing(const std::string& name, bool serving);
  // The server is going down: every name answers NOT_SERVING from now on.
  void shutDown();
  // The status of `name`, nothing when it is not served.
  std::optional<Status> status(const std::string& name) const;

  grpc::Status Check(grpc::ServerContext* context,
                     const grpc::health::v1::HealthCheckRequest* request,
                     grpc::health::v1::HealthCheckResponse* response) override;

  void requestWatch(
      grpc::ServerContext* context,
      grpc::health::v1::HealthCheckRequest* request,
      grpc::ServerAsyncWriter<grpc::health::v1::HealthCheckResponse>* writer,
      grpc::CompletionQueue* call_queue,
      grpc::ServerCompletionQueue* accept_queue, void* tag) {
    RequestWatch(context, request, writer, call_queue, accept_queue, tag);
  }

 private:
  mutable Mutex mutex_;
  std::map<std::string, Status> statuses_ ABSL_GUARDED_BY(mutex_);
  bool shut_down_ ABSL_GUARDED_BY(mutex_) = false;
};

}  // namespace kavo

#endif  // KAVO_SERVICE_HEALTH_SERVICE_H_
