/*
 * Checks a call's bearer token against the token store and against the scope the call names.
 * check() takes the authorization metadata from the gRPC context, asks decide(), and turns a
 * refusal into a printed line and a status. decide() tests the token first, then admin, session
 * and client, and the first test that fails supplies the reason.
 */
#include "security/authorizer.h"

#include "common/console.h"
#include "common/text_escape.h"

namespace kavo {
namespace {

constexpr std::string_view kBearer = "Bearer ";

Authorizer::Decision refuse(grpc::StatusCode code, std::string reason) {
  return Authorizer::Decision{code, std::move(reason)};
}

// The authorization metadata of a call; empty when absent.
std::string_view authorizationOf(const grpc::ServerContextBase& context) {
  const auto& metadata = context.client_metadata();
  const auto found = metadata.find("authorization");
  if (found == metadata.end()) return {};
  // Views the context's own metadata, so the result must not be used after the context is gone.
  return std::string_view(found->second.data(), found->second.size());
}

}  // namespace

const Authorizer& Authorizer::open() {
  static const Authorizer kOpen;
  return kOpen;
}

Authorizer::Decision Authorizer::decide(std::string_view authorization,
                                        const AccessScope& scope) const {
  if (store_ == nullptr) return Decision();
  // The scheme must match letter for letter, and "Bearer " with nothing after it is refused before
  // any lookup.
  if (authorization.substr(0, kBearer.size()) != kBearer ||
      authorization.size() == kBearer.size()) {
    return refuse(grpc::StatusCode::UNAUTHENTICATED, "no bearer token");
  }
  const std::shared_ptr<const TokenEntry> entry =
      store_->find(authorization.substr(kBearer.size()));
  if (!entry) return refuse(grpc::StatusCode::UNAUTHENTICATED, "unknown token");
  if (scope.admin && !entry->admin) {
    return refuse(grpc::StatusCode::PERMISSION_DENIED,
                  "operators' call with a token that is not an admin token");
  }
  // A call over every session needs a token without a session list: a token limited to {7, 8}
  // passes for session 7, but is refused for session 9 and when session_id is nullopt.
  if (scope.session_id ? !entry->allowsSession(*scope.session_id)
                       : entry->sessions.has_value()) {
    const std::string which =
        scope.session_id ? "session " + std::to_string(*scope.session_id)
                         : std::string("every session");
    return refuse(grpc::StatusCode::PERMISSION_DENIED,
                  which + " outside the token's scope");
  }
  if (scope.client_name && !entry->allowsClient(*scope.client_name)) {
    return refuse(grpc::StatusCode::PERMISSION_DENIED,
                  "client name '" + escapeControl(*scope.client_name) +
                      "' outside the token's scope");
  }
  return Decision();
}

grpc::Status Authorizer::check(const grpc::ServerContextBase* context,
                               const AccessScope& scope) const {
  if (store_ == nullptr) return grpc::Status::OK;
  const Decision decision =
      decide(context != nullptr ? authorizationOf(*context) : "", scope);
  if (decision.allowed()) return grpc::Status::OK;
  Console::err(std::string("[🚫 ") + scope.call + " REFUSED] peer=" +
               (context != nullptr ? context->peer() : "unknown") + ": " +
               decision.reason);
  return grpc::Status(decision.code, decision.reason);
}

}  // namespace kavo
