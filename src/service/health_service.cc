/*
 * Keeps a mutex-guarded table from service name to health status and answers health checks from
 * it. setServing fills the table, status is the lookup behind Check, and shutDown turns every
 * entry to NOT_SERVING for good.
 */
#include "service/health_service.h"

namespace kavo {

using grpc::health::v1::HealthCheckResponse;

void HealthService::setServing(const std::string& name, bool serving) {
  MutexLock lock(mutex_);
  // After shutDown even a call with serving true stores NOT_SERVING, so a late registration cannot
  // bring a name back.
  statuses_[name] = serving && !shut_down_ ? HealthCheckResponse::SERVING
                                           : HealthCheckResponse::NOT_SERVING;
}

void HealthService::shutDown() {
  MutexLock lock(mutex_);
  shut_down_ = true;
  for (auto& [name, status] : statuses_) {
    status = HealthCheckResponse::NOT_SERVING;
  }
}

std::optional<HealthService::Status> HealthService::status(
    const std::string& name) const {
  MutexLock lock(mutex_);
  const auto found = statuses_.find(name);
  if (found == statuses_.end()) return std::nullopt;
  return found->second;
}

grpc::Status HealthService::Check(
    grpc::ServerContext* /*context*/,
    const grpc::health::v1::HealthCheckRequest* request,
    HealthCheckResponse* response) {
  const std::optional<Status> found = status(request->service());
  if (!found) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "service name unknown");
  }
  response->set_status(*found);
  return grpc::Status::OK;
}

}  // namespace kavo
