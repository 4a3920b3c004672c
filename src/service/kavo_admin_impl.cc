/*
 * Puts each admin call to the authorizer and then hands it to AdminCore. Unsubscribe leaves check
 * and error handling to Admission::run, while ListSessions does both itself, because its failures
 * must go out as a gRPC status.
 */
#include "service/kavo_admin_impl.h"

#include <exception>
#include <string>

namespace kavo {
namespace {

grpc::Status internalError(const std::exception& e) {
  return grpc::Status(grpc::StatusCode::INTERNAL,
                      std::string("Exception: ") + e.what());
}

}  // namespace

KavoAdminImpl::KavoAdminImpl(Relay& relay, const Authorizer& authorizer)
    : core_(relay.admin()), admission_(authorizer) {}

grpc::Status KavoAdminImpl::ListSessions(grpc::ServerContext* context,
                                         const ListSessionsRequest* request,
                                         ListSessionsResponse* response) {
  // Session 0 asks for every session of this server and names none; it
  // needs a token for all of them.
  const std::optional<uint32_t> session =
      request->session_id() == 0
          ? std::nullopt
          : std::optional<uint32_t>(request->session_id());
  // Comes before the core is asked, so a refused caller gets only the status and an unfilled
  // response. Session 7 is checked as 7, session 0 as no particular session.
  if (grpc::Status refused = admission_.check(
          context, AccessScope::operators("ListSessions", session), session);
      !refused.ok())
    return refused;
  try {
    return Admission::toGrpc(core_.listSessions(*request, response));
  } catch (const std::exception& e) {
    return internalError(e);
  }
}

grpc::Status KavoAdminImpl::Unsubscribe(grpc::ServerContext* context,
                                        const UnsubscribeRequest* request,
                                        UnsubscribeResponse* response) {
  // The scope carries the client name as well, since the call acts on one client and not on the
  // whole session.
  return admission_.run(
      context,
      AccessScope::operators("Unsubscribe", request->session_id(),
                             request->client_name()),
      request->session_id(), response,
      [&] { core_.unsubscribe(*request, response); });
}

}  // namespace kavo
