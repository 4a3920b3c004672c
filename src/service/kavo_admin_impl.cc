#include "service/kavo_admin_impl.h"

#include <exception>
#include <string>

#include "service/rpc_guard.h"
#include "service/session_routing.h"

namespace kavo {
namespace {

grpc::Status internalError(const std::exception& e) {
  return grpc::Status(grpc::StatusCode::INTERNAL,
                      std::string("Exception: ") + e.what());
}

}  // namespace

KavoAdminImpl::KavoAdminImpl(SessionManager& sessions, WatchHub& hub,
                             const Authorizer& authorizer)
    : core_(sessions, hub), authorizer_(authorizer) {}

grpc::Status KavoAdminImpl::ListSessions(grpc::ServerContext* context,
                                         const ListSessionsRequest* request,
                                         ListSessionsResponse* response) {
  // Session 0 lists every session, which needs a token for all of them.
  if (grpc::Status refused = authorizer_.check(
          context, AccessScope::operators(
                       "ListSessions",
                       request->session_id() == 0
                           ? std::nullopt
                           : std::optional<uint32_t>(request->session_id())));
      !refused.ok())
    return refused;
  // Session 0 asks for every session of this server and names none.
  if (request->session_id() != 0) {
    if (grpc::Status s = SessionRouting::check(context, request->session_id());
        !s.ok())
      return s;
  }
  try {
    core_.listSessions(*request, response);
  } catch (const std::exception& e) {
    return internalError(e);
  }
  return grpc::Status::OK;
}

grpc::Status KavoAdminImpl::WatchSession(
    grpc::ServerContext* context, const WatchSessionRequest* request,
    grpc::ServerWriter<WatchedFrame>* writer) {
  if (grpc::Status refused = authorizer_.check(
          context,
          AccessScope::operators("WatchSession", request->session_id()));
      !refused.ok())
    return refused;
  if (grpc::Status s = SessionRouting::check(context, request->session_id());
      !s.ok())
    return s;
  AdminCore::WatchEnd end;
  try {
    end = core_.watch(
        *request, [context] { return context->IsCancelled(); },
        [writer](const WatchedFrame& frame) { return writer->Write(frame); });
  } catch (const std::exception& e) {
    return internalError(e);
  }
  if (end == AdminCore::WatchEnd::kSessionNotFound) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "Session not found");
  }
  return grpc::Status::OK;
}

grpc::Status KavoAdminImpl::Unsubscribe(grpc::ServerContext* context,
                                        const UnsubscribeRequest* request,
                                        UnsubscribeResponse* response) {
  if (grpc::Status refused = authorizer_.check(
          context, AccessScope::operators("Unsubscribe", request->session_id(),
                                          request->client_name()));
      !refused.ok())
    return refused;
  if (grpc::Status s = SessionRouting::check(context, request->session_id());
      !s.ok())
    return s;
  runGuarded(response, [&] { core_.unsubscribe(*request, response); });
  return grpc::Status::OK;
}

}  // namespace kavo
