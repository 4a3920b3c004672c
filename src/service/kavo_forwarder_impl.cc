/*
 * Registers the six forwarding calls with gRPC and runs each one through admission before the core
 * does the work. Every handler describes the access it needs as an AccessScope taken from the
 * request, then gives Admission::run a closure that calls the core. PublishFrame takes its
 * request, and SubscribeFrame gives its response, in the wire message types.
 */
#include "service/kavo_forwarder_impl.h"

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>

#include "relay/frame_bytes.h"

namespace kavo {

KavoForwarderImpl::KavoForwarderImpl(Relay& relay, const Authorizer& authorizer)
    : core_(relay.core()), admission_(authorizer) {
  // In the order of the service's declaration.
  addUnary("/kavo.KavoForwarder/JoinSession", &KavoForwarderImpl::JoinSession);
  addUnary("/kavo.KavoForwarder/PublishFrame",
           &KavoForwarderImpl::PublishFrame);
  addUnary("/kavo.KavoForwarder/SubscribeFrame",
           &KavoForwarderImpl::SubscribeFrame);
  addUnary("/kavo.KavoForwarder/RequestIFrame",
           &KavoForwarderImpl::RequestIFrame);
  addUnary("/kavo.KavoForwarder/GetChannelInfo",
           &KavoForwarderImpl::GetChannelInfo);
  addUnary("/kavo.KavoForwarder/SendAck", &KavoForwarderImpl::SendAck);
}

// Request and Response are deduced from the handler's signature, so that signature decides which
// types gRPC parses and writes. The path must be the full package, service and method name that
// clients call; gRPC answers a path nobody registered with UNIMPLEMENTED.
template <typename Request, typename Response>
void KavoForwarderImpl::addUnary(
    const char* path,
    grpc::Status (KavoForwarderImpl::*handler)(grpc::ServerContext*,
                                               const Request*, Response*)) {
  // AddMethod takes ownership of the method object, which in turn owns its handler, so neither is
  // deleted here.
  AddMethod(new grpc::internal::RpcServiceMethod(
      path, grpc::internal::RpcMethod::NORMAL_RPC,
      new grpc::internal::RpcMethodHandler<KavoForwarderImpl, Request, Response,
                                           google::protobuf::MessageLite,
                                           google::protobuf::MessageLite>(
          [handler](KavoForwarderImpl* service, grpc::ServerContext* context,
                    const Request* request, Response* response) {
            // The member pointer is captured by value because the lambda outlives addUnary.
            return (service->*handler)(context, request, response);
          },
          this)));
}

grpc::Status KavoForwarderImpl::JoinSession(grpc::ServerContext* context,
                                            const JoinSessionRequest* request,
                                            JoinSessionResponse* response) {
  return admission_.run(
      context,
      AccessScope::client("JoinSession", request->session_id(),
                          request->client_name()),
      request->session_id(), response,
      [&] { core_.joinSession(*request, response); });
}

// The frame is checked separately because it is held as bytes in the wire request. A malformed one
// is turned away before admission and before anything is queued.
grpc::Status KavoForwarderImpl::PublishFrame(
    grpc::ServerContext* context, const wire::PublishFrameRequest* request,
    PublishFrameResponse* response) {
  // What gRPC answers a request that does not parse, before anything else.
  if (!FrameBytes::valid(request->frame())) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "");
  }
  return admission_.run(
      context,
      AccessScope::client("PublishFrame", request->session_id(),
                          request->client_name()),
      request->session_id(), response,
      [&] { core_.publishFrame(*request, response); });
}

grpc::Status KavoForwarderImpl::SubscribeFrame(
    grpc::ServerContext* context, const SubscribeFrameRequest* request,
    wire::SubscribeFrameResponse* response) {
  return admission_.run(
      context,
      AccessScope::client("SubscribeFrame", request->session_id(),
                          request->client_name()),
      request->session_id(), response,
      [&] { core_.subscribeFrame(*request, response); });
}

// Checked against the session alone: no client name goes into the scope.
grpc::Status KavoForwarderImpl::RequestIFrame(
    grpc::ServerContext* context, const RequestIFrameRequest* request,
    RequestIFrameResponse* response) {
  return admission_.run(
      context, AccessScope::session("RequestIFrame", request->session_id()),
      request->session_id(), response,
      [&] { core_.requestIFrame(*request, response); });
}

grpc::Status KavoForwarderImpl::GetChannelInfo(
    grpc::ServerContext* context, const GetChannelInfoRequest* request,
    GetChannelInfoResponse* response) {
  return admission_.run(
      context, AccessScope::session("GetChannelInfo", request->session_id()),
      request->session_id(), response,
      [&] { core_.getChannelInfo(*request, response); });
}

grpc::Status KavoForwarderImpl::SendAck(grpc::ServerContext* context,
                                        const SendAckRequest* request,
                                        SendAckResponse* response) {
  // Session and client are those inside the nested ack. When the ack is absent, protobuf yields a
  // default message, so admission is asked about session 0 and an empty client name.
  const AckMessage& ack = request->ack();
  return admission_.run(
      context,
      AccessScope::client("SendAck", ack.session_id(), ack.client_name()),
      ack.session_id(), response, [&] { core_.sendAck(*request, response); });
}

}  // namespace kavo
