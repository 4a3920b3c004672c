#ifndef KAVO_CLIENT_WS_FORWARDER_STUB_H_
#define KAVO_CLIENT_WS_FORWARDER_STUB_H_

#include <memory>

#include "client/ws_transport.h"
#include "kavomesh.grpc.pb.h"

namespace kavo {

// The KavoForwarder calls over a WebSocket connection, behind the stub
// interface KavoClient calls: each call is one ClientMessage and its
// answer, under the context's deadline. A transport failure or an `error`
// answer (refused token, session parameter mismatch) comes back as the
// status, like the gRPC stub's. Only the synchronous calls are served.
// Thread-safe.
class WsForwarderStub final : public KavoForwarder::StubInterface {
 public:
  explicit WsForwarderStub(std::shared_ptr<WsTransport> transport)
      : transport_(std::move(transport)) {}

  grpc::Status JoinSession(grpc::ClientContext* context,
                           const JoinSessionRequest& request,
                           JoinSessionResponse* response) override;
  grpc::Status PublishFrame(grpc::ClientContext* context,
                            const PublishFrameRequest& request,
                            PublishFrameResponse* response) override;
  grpc::Status SubscribeFrame(grpc::ClientContext* context,
                              const SubscribeFrameRequest& request,
                              SubscribeFrameResponse* response) override;
  grpc::Status RequestIFrame(grpc::ClientContext* context,
                             const RequestIFrameRequest& request,
                             RequestIFrameResponse* response) override;
  grpc::Status GetChannelInfo(grpc::ClientContext* context,
                              const GetChannelInfoRequest& request,
                              GetChannelInfoResponse* response) override;
  grpc::Status SendAck(grpc::ClientContext* context,
                       const SendAckRequest& request,
                       SendAckResponse* response) override;

 private:
  // Sends `message` and, on success, moves the answer into `answer`.
  grpc::Status exchange(const char* call, grpc::ClientContext* context,
                        ws::ClientMessage message, ws::ServerMessage* answer);

  // The asynchronous variants are not served: null.
#define KAVO_WS_NO_ASYNC(Method, Request, Response)                            \
  grpc::ClientAsyncResponseReaderInterface<Response>* Async##Method##Raw(      \
      grpc::ClientContext*, const Request&, grpc::CompletionQueue*) override { \
    return nullptr;                                                            \
  }                                                                            \
  grpc::ClientAsyncResponseReaderInterface<Response>*                          \
      PrepareAsync##Method##Raw(grpc::ClientContext*, const Request&,          \
                                grpc::CompletionQueue*) override {             \
    return nullptr;                                                            \
  }
  KAVO_WS_NO_ASYNC(JoinSession, JoinSessionRequest, JoinSessionResponse)
  KAVO_WS_NO_ASYNC(PublishFrame, PublishFrameRequest, PublishFrameResponse)
  KAVO_WS_NO_ASYNC(SubscribeFrame, SubscribeFrameRequest,
                   SubscribeFrameResponse)
  KAVO_WS_NO_ASYNC(RequestIFrame, RequestIFrameRequest, RequestIFrameResponse)
  KAVO_WS_NO_ASYNC(GetChannelInfo, GetChannelInfoRequest,
                   GetChannelInfoResponse)
  KAVO_WS_NO_ASYNC(SendAck, SendAckRequest, SendAckResponse)
#undef KAVO_WS_NO_ASYNC

  const std::shared_ptr<WsTransport> transport_;
};

}  // namespace kavo

#endif  // KAVO_CLIENT_WS_FORWARDER_STUB_H_
