#include "service/kavo_admin_impl.h"

#include <exception>
#include <string>

#include "service/rpc_guard.h"

namespace kavo {
namespace {

grpc::Status internalError(const std::exception& e) {
  return grpc::Status(grpc::StatusCode::INTERNAL,
                      std::string("Exception: ") + e.what());
}

}  // namespace

KavoAdminImpl::KavoAdminImpl(SessionManager& sessions, WatchHub& hub)
    : core_(sessions, hub) {}

grpc::Status KavoAdminImpl::ListSessions(grpc::ServerContext*,
                                         const ListSessionsRequest* request,
                                         ListSessionsResponse* response) {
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

grpc::Status KavoAdminImpl::Unsubscribe(grpc::ServerContext*,
                                        const UnsubscribeRequest* request,
                                        UnsubscribeResponse* response) {
  runGuarded(response, [&] { core_.unsubscribe(*request, response); });
  return grpc::Status::OK;
}

}  // namespace kavo
