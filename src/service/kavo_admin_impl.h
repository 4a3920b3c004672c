#ifndef KAVO_SERVICE_KAVO_ADMIN_IMPL_H_
#define KAVO_SERVICE_KAVO_ADMIN_IMPL_H_

#include <grpcpp/support/async_stream.h>

#include "kavomesh_admin.grpc.pb.h"
#include "kavomesh_wire.pb.h"
#include "relay/relay.h"
#include "security/authorizer.h"
#include "service/admission.h"

namespace kavo {

// The KavoAdmin gRPC service: thin handlers over AdminCore. Unsubscribe
// answers its outcome in the response like the forwarding calls; the list
// and the watch, which have no such fields, answer a standard exception
// with status INTERNAL and a missing session with NOT_FOUND. Borrows the
// relay's admin core; the relay must outlive it, as must `authorizer`,
// which every call is
// put to first. Thread-safe.
class KavoAdminImpl final
    : public KavoAdmin::WithAsyncMethod_WatchSession<KavoAdmin::Service> {
 public:
  explicit KavoAdminImpl(Relay& relay,
                         const Authorizer& authorizer = Authorizer::open());

  grpc::Status ListSessions(grpc::ServerContext* context,
                            const ListSessionsRequest* request,
                            ListSessionsResponse* response) override;
  // Session taps are served on the stream service's completion queue
  // (see WatchSessionCall), in the server's wire view: a tapped frame goes
  // out as the bytes it was published in.
  void requestWatchSession(grpc::ServerContext* context,
                           WatchSessionRequest* request,
                           grpc::ServerAsyncWriter<wire::WatchedFrame>* writer,
                           grpc::CompletionQueue* call_queue,
                           grpc::ServerCompletionQueue* accept_queue,
                           void* tag) {
    RequestAsyncServerStreaming(1, context, request, writer, call_queue,
                                accept_queue, tag);
  }
  grpc::Status Unsubscribe(grpc::ServerContext* context,
                           const UnsubscribeRequest* request,
                           UnsubscribeResponse* response) override;

 private:
  AdminCore& core_;
  const Admission admission_;
};

}  // namespace kavo

#endif  // KAVO_SERVICE_KAVO_ADMIN_IMPL_H_
