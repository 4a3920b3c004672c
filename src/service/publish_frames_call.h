#ifndef KAVO_SERVICE_PUBLISH_FRAMES_CALL_H_
#define KAVO_SERVICE_PUBLISH_FRAMES_CALL_H_

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>

#include <absl/base/thread_annotations.h>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "common/mutex.h"
#include "kavomesh_stream.grpc.pb.h"
#include "service/stream_call.h"

namespace kavo {

class KavoStreamService;

// One PublishFrames call on the completion queue: each request is published
// exactly like a PublishFrame call (refusal lines only on the console) and
// answered by one response, in request order. The next request is read
// while earlier answers are still being written, up to a small window, so
// that a client that does not read its answers cannot make the server hold
// more than that window. Holds no thread while it waits. Thread-safe; see
// StreamCall for its lifetime.
class PublishFramesCall final : public StreamCall {
 public:
  // Requests read ahead of their unwritten answers.
  static constexpr size_t kAnswerWindow = 64;

  explicit PublishFramesCall(KavoStreamService& service);

  void request() override;
  bool handle(Op op, bool ok) override;
  void shutDown() override;

 private:
  void accepted();
  // Publishes the request just read and queues its answer.
  void published();
  // Starts whatever the state allows next: a write of the oldest unwritten
  // answer, a read, or the finish.
  // Ends the call after the answers already queued: the frame just read
  // could not be read or was refused by the admission, and is not
  // published.
  void refuse(const grpc::Status& status) ABSL_LOCKS_EXCLUDED(mutex_);
  void advanceLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void finishLocked(const grpc::Status& status)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  KavoStreamService& service_;
  grpc::ServerContext context_;
  // Requests are read as raw bytes and decoded here, so that a message
  // that cannot be read ends the call with a status that says so.
  grpc::ServerAsyncReaderWriter<PublishFrameResponse, grpc::ByteBuffer> stream_{
      &context_};

  // Guards the members below and every operation started on stream_.
  // Nothing else is called while it is held.
  Mutex mutex_;
  // The read in flight fills it.
  grpc::ByteBuffer request_ ABSL_GUARDED_BY(mutex_);
  // Front: being written.
  std::deque<PublishFrameResponse> answers_ ABSL_GUARDED_BY(mutex_);
  // Operations started and not yet handled.
  int outstanding_ ABSL_GUARDED_BY(mutex_) = 0;
  bool reading_ ABSL_GUARDED_BY(mutex_) = false;
  bool writing_ ABSL_GUARDED_BY(mutex_) = false;
  // The client half-closed or the call broke.
  bool reads_closed_ ABSL_GUARDED_BY(mutex_) = false;
  bool finishing_ ABSL_GUARDED_BY(mutex_) = false;
  bool done_ ABSL_GUARDED_BY(mutex_) = false;
  // UNAVAILABLE is due; it waits for the write in flight.
  bool shutdown_requested_ ABSL_GUARDED_BY(mutex_) = false;
  uint64_t accepted_ ABSL_GUARDED_BY(mutex_) = 0;
  uint64_t refused_ ABSL_GUARDED_BY(mutex_) = 0;
  // client_name of the first request.
  std::string client_ ABSL_GUARDED_BY(mutex_);
  std::string end_reason_ ABSL_GUARDED_BY(mutex_);
  // Set when a frame was refused by the authorizer: no more frames are
  // read and, once the answers before it are written, the call ends so.
  std::optional<grpc::Status> refusal_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace kavo

#endif  // KAVO_SERVICE_PUBLISH_FRAMES_CALL_H_
