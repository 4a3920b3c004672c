#ifndef KAVO_SERVICE_STREAM_FRAMES_CALL_H_
#define KAVO_SERVICE_STREAM_FRAMES_CALL_H_

#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>

#include "kavomesh_stream.grpc.pb.h"
#include "service/frame_sink.h"
#include "service/frame_stream.h"
#include "service/stream_call.h"

namespace kavo {

class KavoStreamService;

// One StreamFrames call on the completion queue: checks the request, opens
// a FrameStream on the channel (replacing the reader's older stream), and
// carries the stream's writes and finish to gRPC. Holds no thread while it
// waits. Thread-safe; see StreamCall for its lifetime.
class StreamFramesCall final : public StreamCall, public FrameSink {
 public:
  explicit StreamFramesCall(KavoStreamService& service);

  void request() override;
  bool handle(Op op, bool ok) override;
  void shutDown() override;

  void startWrite(const SubscribeFrameResponse& message) override;
  void finish(const grpc::Status& status) override;

 private:
  // After the call arrived: refuses it with its status, or opens the stream.
  void open();
  void refuse(const grpc::Status& status, const std::string& line);
  // After the done notification: ends the stream and writes the end line.
  void close();

  KavoStreamService& service_;
  grpc::ServerContext context_;
  SubscribeFrameRequest request_;  // filled by gRPC before the accept
  grpc::ServerAsyncWriter<SubscribeFrameResponse> writer_{&context_};

  // Guards the members below and every operation started on writer_. Taken
  // inside FrameStream's lock (startWrite, finish); nothing is called on a
  // FrameStream while it is held.
  std::mutex mutex_;
  std::shared_ptr<FrameStream> stream_;  // set once the stream is open
  int outstanding_ = 0;  // operations started and not yet handled
  bool done_ = false;
  bool shutdown_requested_ = false;
};

}  // namespace kavo

#endif  // KAVO_SERVICE_STREAM_FRAMES_CALL_H_
