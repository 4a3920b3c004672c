#ifndef KAVO_SERVICE_PASSIVE_COMPLETION_QUEUE_H_
#define KAVO_SERVICE_PASSIVE_COMPLETION_QUEUE_H_

#include <grpc/grpc.h>
#include <grpcpp/completion_queue.h>

namespace kavo {

// A completion queue whose waiters do not poll the network: Next() sleeps
// until an operation completes, and the reads and writes behind it are
// carried by the server's own polling threads. A thread waiting on a
// polling queue instead takes turns at polling every connection, which
// costs a thread switch on every call the server answers, streams or not.
class PassiveCompletionQueue : public grpc::CompletionQueue {
 public:
  PassiveCompletionQueue()
      : grpc::CompletionQueue(grpc_completion_queue_attributes{
            GRPC_CQ_CURRENT_VERSION, GRPC_CQ_NEXT, GRPC_CQ_NON_POLLING,
            nullptr}) {}
};

}  // namespace kavo

#endif  // KAVO_SERVICE_PASSIVE_COMPLETION_QUEUE_H_
