/*
 * Decides whether a call may proceed, stopping at the first refusal, and translates absl statuses
 * for gRPC.
 */
#include "service/admission.h"

#include <string>

#include "service/session_routing.h"

namespace kavo {

grpc::Status Admission::check(const grpc::ServerContextBase* context,
                              const AccessScope& scope,
                              std::optional<uint32_t> session_id) const {
  if (grpc::Status refused = authorizer_.check(context, scope); !refused.ok()) {
    return refused;
  }
  if (!session_id) return grpc::Status::OK;
  return SessionRouting::check(context, *session_id);
}

grpc::Status Admission::toGrpc(const absl::Status& status) {
  if (status.ok()) return grpc::Status::OK;
  // The cast is sound because both enums share the canonical numbers: kNotFound and NOT_FOUND are
  // both 5.
  return grpc::Status(static_cast<grpc::StatusCode>(status.code()),
                      std::string(status.message()));
}

}  // namespace kavo
