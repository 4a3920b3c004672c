#ifndef KAVO_SECURITY_AUTHORIZER_H_
#define KAVO_SECURITY_AUTHORIZER_H_

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <string>
#include <string_view>

#include "security/access_scope.h"
#include "security/token_store.h"

namespace kavo {

// Decides whether a call may go ahead, from the "authorization: Bearer
// <token>" metadata it carries and what it touches. Without a token store
// every call is allowed (the plain default). The handlers ask it once,
// first, so that nothing changes after a refusal. Thread-safe; holds a
// reference to the store, which must outlive it.
class Authorizer {
 public:
  struct Decision {
    grpc::StatusCode code = grpc::StatusCode::OK;
    // Why the call was refused; never contains the token.
    std::string reason;

    bool allowed() const { return code == grpc::StatusCode::OK; }
  };

  // Allows every call.
  Authorizer() = default;
  explicit Authorizer(const TokenStore& store) : store_(&store) {}

  // The shared authorizer that allows every call.
  static const Authorizer& open();

  bool enabled() const { return store_ != nullptr; }

  // The decision for a call whose authorization metadata is
  // `authorization` (empty when absent): UNAUTHENTICATED without a known
  // token, PERMISSION_DENIED when `scope` reaches outside the token's.
  Decision decide(std::string_view authorization,
                  const AccessScope& scope) const;

  // decide() for a call in progress. A refusal is printed as one line with
  // the call, the peer address and the reason, and returned as the status
  // to end the call with; OK otherwise. A null context (a handler called
  // directly, not by gRPC) carries no token.
  grpc::Status check(const grpc::ServerContextBase* context,
                     const AccessScope& scope) const;

 private:
  const TokenStore* store_ = nullptr;
};

}  // namespace kavo

#endif  // KAVO_SECURITY_AUTHORIZER_H_
