/*
 * Turns each unary forwarder call into one request and one answer on a shared WsTransport. A
 * method copies its request into the matching field of a ClientMessage, and exchange sends it with
 * the time left on the context and blocks until the transport has a result. The answer's matching
 * field is then swapped into the caller's response. Nothing but the transport pointer is kept
 * between calls.
 */
#include "client/ws_forwarder_stub.h"

#include <algorithm>
#include <chrono>

namespace kavo {
namespace {

// The time left before the context's deadline; zero for none.
std::chrono::milliseconds timeLeft(const grpc::ClientContext* context) {
  const auto deadline = context->deadline();
  // A context without a deadline reports time_point::max(). The transport reads 0 as a wait
  // without limit.
  if (deadline == std::chrono::system_clock::time_point::max()) {
    return std::chrono::milliseconds(0);
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::system_clock::now());
  // A deadline that is past or nearly so must not turn into 0, which would mean no limit: 0.4 ms
  // left truncates to 0, 20 ms too late gives -20, and both are raised to 1 ms.
  return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace

grpc::Status WsForwarderStub::exchange(const char* call,
                                       grpc::ClientContext* context,
                                       ws::ClientMessage message,
                                       ws::ServerMessage* answer) {
  // Failures of the transport and `error` answers of the server arrive here alike; `answer` is
  // filled only when the status is ok.
  const ClientStatus status =
      transport_->call(call, std::move(message), answer, timeLeft(context));
  if (status.ok()) return grpc::Status::OK;
  return grpc::Status(status.code(), status.message());
}

grpc::Status WsForwarderStub::JoinSession(grpc::ClientContext* context,
                                          const JoinSessionRequest& request,
                                          JoinSessionResponse* response) {
  ws::ClientMessage message;
  *message.mutable_join() = request;
  ws::ServerMessage answer;
  grpc::Status status = exchange("JoinSession", context, message, &answer);
  // The local answer is dropped on return, so its contents can be swapped out. On failure the
  // response stays as the caller passed it.
  if (status.ok()) response->Swap(answer.mutable_join());
  return status;
}

grpc::Status WsForwarderStub::PublishFrame(grpc::ClientContext* context,
                                           const PublishFrameRequest& request,
                                           PublishFrameResponse* response) {
  ws::ClientMessage message;
  *message.mutable_publish() = request;
  ws::ServerMessage answer;
  grpc::Status status = exchange("PublishFrame", context, message, &answer);
  if (status.ok()) response->Swap(answer.mutable_publish());
  return status;
}

grpc::Status WsForwarderStub::SubscribeFrame(
    grpc::ClientContext* context, const SubscribeFrameRequest& request,
    SubscribeFrameResponse* response) {
  // This call travels as `poll`; the `subscribe` field opens a push subscription instead, as
  // WsFrameReader does.
  ws::ClientMessage message;
  *message.mutable_poll() = request;
  ws::ServerMessage answer;
  grpc::Status status = exchange("SubscribeFrame", context, message, &answer);
  if (status.ok()) response->Swap(answer.mutable_poll());
  return status;
}

grpc::Status WsForwarderStub::RequestIFrame(grpc::ClientContext* context,
                                            const RequestIFrameRequest& request,
                                            RequestIFrameResponse* response) {
  ws::ClientMessage message;
  *message.mutable_request_iframe() = request;
  ws::ServerMessage answer;
  // The name only labels a failure and is not sent; the field filled above tells the calls apart.
  grpc::Status status = exchange("RequestIFrame", context, message, &answer);
  if (status.ok()) response->Swap(answer.mutable_request_iframe());
  return status;
}

grpc::Status WsForwarderStub::GetChannelInfo(
    grpc::ClientContext* context, const GetChannelInfoRequest& request,
    GetChannelInfoResponse* response) {
  ws::ClientMessage message;
  *message.mutable_channel_info() = request;
  ws::ServerMessage answer;
  grpc::Status status = exchange("GetChannelInfo", context, message, &answer);
  if (status.ok()) response->Swap(answer.mutable_channel_info());
  return status;
}

grpc::Status WsForwarderStub::SendAck(grpc::ClientContext* context,
                                      const SendAckRequest& request,
                                      SendAckResponse* response) {
  ws::ClientMessage message;
  *message.mutable_ack() = request;
  ws::ServerMessage answer;
  grpc::Status status = exchange("SendAck", context, message, &answer);
  if (status.ok()) response->Swap(answer.mutable_ack());
  return status;
}

}  // namespace kavo
