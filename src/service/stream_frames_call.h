#ifndef KAVO_SERVICE_STREAM_FRAMES_CALL_H_
#define KAVO_SERVICE_STREAM_FRAMES_CALL_H_

#include <grpcpp/grpcpp.h>

#include <absl/base/thread_annotations.h>
#include <memory>

#include "common/mutex.h"
#include "kavomesh_stream.grpc.pb.h"
#include "relay/frame_sink.h"
#include "relay/frame_stream.h"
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
  void recheckToken() override;

  void startWrite(const wire::SubscribeFrameResponse& message) override;
  void finish(const absl::Status& status) override;
  // Ends the call with `status`.
  void finishWith(const grpc::Status& status);

 private:
  // After the call arrived: refuses it with its status, or opens the stream.
  void open();
  void refuse(const grpc::Status& status, const std::string& line);
  // After open(): closes the call if the done notification came meanwhile.
  void finishOpening();
  // After the done notification, once the stream is no longer being opened
  // (exactly once): ends the stream and writes the end line.
  void close();

  KavoStreamService& service_;
  grpc::ServerContext context_;
  SubscribeFrameRequest request_;  // filled by gRPC before the accept
  grpc::ServerAsyncWriter<wire::SubscribeFrameResponse> writer_{&context_};

  // Guards the members below and every operation started on writer_. Taken
  // inside FrameStream's lock (startWrite, finish); nothing is called on a
  // FrameStream while it is held.
  Mutex mutex_;
  // Set once the stream is open.
  std::shared_ptr<FrameStream> stream_ ABSL_GUARDED_BY(mutex_);
  // Operations started and not yet handled.
  int outstanding_ ABSL_GUARDED_BY(mutex_) = 0;
  bool done_ ABSL_GUARDED_BY(mutex_) = false;
  // From the request until open() has returned; the done notification then
  // leaves the close to finishOpening().
  bool opening_ ABSL_GUARDED_BY(mutex_) = true;
  // The done notification has arrived (done_ is set later, when it has
  // been handled).
  bool done_notified_ ABSL_GUARDED_BY(mutex_) = false;
  bool shutdown_requested_ ABSL_GUARDED_BY(mutex_) = false;
  // The token that opened the stream no longer allows it.
  bool revoked_ ABSL_GUARDED_BY(mutex_) = false;
};

}  // namespace kavo

#endif  // KAVO_SERVICE_STREAM_FRAMES_CALL_H_
