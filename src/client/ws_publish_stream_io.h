#ifndef KAVO_CLIENT_WS_PUBLISH_STREAM_IO_H_
#define KAVO_CLIENT_WS_PUBLISH_STREAM_IO_H_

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

// A publish stream over WebSocket, used like a PublishFrames call: every
// Write is one publish under the stream's own request_id, every answer one
// Read, in order. The stream ends once the writes are done and every frame
// has been answered, or when the connection is lost. Lets PublishStream
// serve ws:// targets unchanged. Thread-safe: the writing side and the
// reading side may run on two threads.
class WsPublishStreamIo final
    : public grpc::ClientReaderWriterInterface<PublishFrameRequest,
                                               PublishFrameResponse> {
 public:
  explicit WsPublishStreamIo(std::shared_ptr<WsTransport> transport);
  ~WsPublishStreamIo() override;

  bool Write(const PublishFrameRequest& request,
             grpc::WriteOptions options) override;
  bool WritesDone() override;
  bool Read(PublishFrameResponse* answer) override;
  grpc::Status Finish() override;
  bool NextMessageSize(uint32_t* size) override;
  void WaitForInitialMetadata() override {}
  // Ends the stream at once.
  void cancel();

 private:
  // Shared with the transport's handler, which may outlive the stream.
  struct State {
    Mutex mutex;
    CondVar changed;
    std::deque<PublishFrameResponse> answers ABSL_GUARDED_BY(mutex);
    uint64_t written ABSL_GUARDED_BY(mutex) = 0;
    uint64_t answered ABSL_GUARDED_BY(mutex) = 0;
    bool writes_done ABSL_GUARDED_BY(mutex) = false;
    std::optional<grpc::Status> end ABSL_GUARDED_BY(mutex);
  };

  const std::shared_ptr<WsTransport> transport_;
  const std::shared_ptr<State> state_;
  uint64_t id_ = 0;  // set by the constructor
};

}  // namespace kavo

#endif  // KAVO_CLIENT_WS_PUBLISH_STREAM_IO_H_
