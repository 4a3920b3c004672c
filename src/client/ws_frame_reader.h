#ifndef KAVO_CLIENT_WS_FRAME_READER_H_
#define KAVO_CLIENT_WS_FRAME_READER_H_

#include <grpcpp/support/sync_stream.h>

#include <absl/base/thread_annotations.h>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "client/ws_transport.h"
#include "common/cond_var.h"
#include "common/mutex.h"
#include "kavomesh.pb.h"

namespace kavo {

// A push subscription over WebSocket, read like a StreamFrames call: each
// `frames` message is one Read, the `end` is the status Finish returns (a
// cancel by this side ends with CANCELLED). Lets FrameSubscription serve
// ws:// targets unchanged. Thread-safe: `cancel` from any thread, the
// reading side from one at a time.
class WsFrameReader final
    : public grpc::ClientReaderInterface<SubscribeFrameResponse> {
 public:
  // Opens the subscription.
  WsFrameReader(std::shared_ptr<WsTransport> transport,
                const SubscribeFrameRequest& request);
  ~WsFrameReader() override;

  bool Read(SubscribeFrameResponse* message) override;
  grpc::Status Finish() override;
  bool NextMessageSize(uint32_t* size) override;
  void WaitForInitialMetadata() override {}
  // Asks the server to end the subscription.
  void cancel();

 private:
  // What the transport's handler fills; shared with it, as it may run on
  // the transport's thread while the reader goes away.
  struct State {
    Mutex mutex;
    CondVar changed;
    std::deque<SubscribeFrameResponse> messages ABSL_GUARDED_BY(mutex);
    std::optional<grpc::Status> end ABSL_GUARDED_BY(mutex);
  };

  const std::shared_ptr<WsTransport> transport_;
  const std::shared_ptr<State> state_;
  uint64_t id_ = 0;  // set by the constructor
};

}  // namespace kavo

#endif  // KAVO_CLIENT_WS_FRAME_READER_H_
