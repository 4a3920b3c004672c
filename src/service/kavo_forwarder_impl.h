#ifndef KAVO_SERVICE_KAVO_FORWARDER_IMPL_H_
#define KAVO_SERVICE_KAVO_FORWARDER_IMPL_H_

#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include "kavomesh.pb.h"
#include "kavomesh_wire.pb.h"
#include "relay/relay.h"
#include "security/authorizer.h"
#include "service/admission.h"

namespace kavo {

// The gRPC adapter of kavo.KavoForwarder over the relay: each handler
// admits its call, hands the request to the relay's ForwarderCore and
// answers status OK.
//
// Registered by hand rather than through the generated base, so that the
// calls that carry frames use the server's wire views (kavomesh_wire.proto):
// a published frame stays the bytes it arrived in and a poll answer carries
// the queued bytes as they are. The method paths and the wire format are
// those of kavomesh.proto. Borrows the relay and the authorizer, which must
// outlive it. Thread-safe.
class KavoForwarderImpl final : public grpc::Service {
 public:
  explicit KavoForwarderImpl(Relay& relay,
                             const Authorizer& authorizer = Authorizer::open());

  grpc::Status JoinSession(grpc::ServerContext* context,
                           const JoinSessionRequest* request,
                           JoinSessionResponse* response);
  // A frame that does not decode as a DataFrame is refused with INTERNAL,
  // as a request that does not parse is.
  grpc::Status PublishFrame(grpc::ServerContext* context,
                            const wire::PublishFrameRequest* request,
                            PublishFrameResponse* response);
  grpc::Status SubscribeFrame(grpc::ServerContext* context,
                              const SubscribeFrameRequest* request,
                              wire::SubscribeFrameResponse* response);
  grpc::Status RequestIFrame(grpc::ServerContext* context,
                             const RequestIFrameRequest* request,
                             RequestIFrameResponse* response);
  grpc::Status GetChannelInfo(grpc::ServerContext* context,
                              const GetChannelInfoRequest* request,
                              GetChannelInfoResponse* response);
  grpc::Status SendAck(grpc::ServerContext* context,
                       const SendAckRequest* request,
                       SendAckResponse* response);

 private:
  // Registers `handler` as the unary method at `path`.
  template <typename Request, typename Response>
  void addUnary(const char* path,
                grpc::Status (KavoForwarderImpl::*handler)(grpc::ServerContext*,
                                                           const Request*,
                                                           Response*));

  ForwarderCore& core_;
  const Admission admission_;
};

}  // namespace kavo

#endif  // KAVO_SERVICE_KAVO_FORWARDER_IMPL_H_
