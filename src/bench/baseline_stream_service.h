#ifndef KAVO_BENCH_BASELINE_STREAM_SERVICE_H_
#define KAVO_BENCH_BASELINE_STREAM_SERVICE_H_

#include "bench/baseline_service.h"
#include "kavomesh_stream.grpc.pb.h"

namespace kavo {

// The least a KavoStream service can do and still push frames: a frame
// stream is a handler thread that sleeps until a publish wakes it, takes
// everything queued for its subscriber and writes it in one message; a
// publish stream publishes each frame like PublishFrame and writes the
// answer. Both work on the queues of a BaselineService, so that the bench
// can tell what pushing costs the relay above the transport. Safe from any
// thread; does not own the BaselineService.
class BaselineStreamService final : public KavoStream::Service {
 public:
  explicit BaselineStreamService(BaselineService& relay) : relay_(relay) {}

  grpc::Status StreamFrames(
      grpc::ServerContext* context, const SubscribeFrameRequest* request,
      grpc::ServerWriter<SubscribeFrameResponse>* writer) override;
  grpc::Status PublishFrames(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<PublishFrameResponse, PublishFrameRequest>*
          stream) override;

 private:
  BaselineService& relay_;
};

}  // namespace kavo

#endif  // KAVO_BENCH_BASELINE_STREAM_SERVICE_H_
