#ifndef KAVO_SERVICE_ADMISSION_H_
#define KAVO_SERVICE_ADMISSION_H_

#include <absl/status/status.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <cstdint>
#include <optional>

#include "security/access_scope.h"
#include "security/authorizer.h"
#include "service/rpc_guard.h"

namespace kavo {

// How every gRPC handler lets a call in: the token check first (so that
// nothing changes after a refusal), then the session routing check, then
// the body inside the exception guard. One per server; holds a reference to
// the authorizer, which must outlive it. Thread-safe.
class Admission {
 public:
  explicit Admission(const Authorizer& authorizer) : authorizer_(authorizer) {}

  const Authorizer& authorizer() const { return authorizer_; }

  // The token and routing checks for a call that touches `scope` and names
  // `session_id` (nothing: the call names no session). OK, or the status to
  // end the call with.
  grpc::Status check(const grpc::ServerContextBase* context,
                     const AccessScope& scope,
                     std::optional<uint32_t> session_id) const;

  // A unary call: check(), then `body` filling `response` under the guard
  // (a standard exception becomes success false and "Exception: ...").
  template <typename Response, typename Body>
  grpc::Status run(const grpc::ServerContextBase* context,
                   const AccessScope& scope, std::optional<uint32_t> session_id,
                   Response* response, Body&& body) const {
    if (grpc::Status refused = check(context, scope, session_id);
        !refused.ok()) {
      return refused;
    }
    runGuarded(response, body);
    return grpc::Status::OK;
  }

  // A transport-neutral status as the gRPC status that ends a call.
  static grpc::Status toGrpc(const absl::Status& status);

 private:
  const Authorizer& authorizer_;
};

}  // namespace kavo

#endif  // KAVO_SERVICE_ADMISSION_H_
