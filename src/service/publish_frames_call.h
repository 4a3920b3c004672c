#ifndef KAVO_SERVICE_PUBLISH_FRAMES_CALL_H_
#define KAVO_SERVICE_PUBLISH_FRAMES_CALL_H_

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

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
  // answer, a read, or the finish. Requires: mutex_ held.
  void advanceLocked();
  void finishLocked(const grpc::Status& status);

  KavoStreamService& service_;
  grpc::ServerContext context_;
  grpc::ServerAsyncReaderWriter<PublishFrameResponse, PublishFrameRequest>
      stream_{&context_};

  // Guards the members below and every operation started on stream_.
  // Nothing else is called while it is held.
  std::mutex mutex_;
  PublishFrameRequest request_;               // the read in flight fills it
  std::deque<PublishFrameResponse> answers_;  // front: being written
  int outstanding_ = 0;  // operations started and not yet handled
  bool reading_ = false;
  bool writing_ = false;
  bool reads_closed_ = false;  // the client half-closed or the call broke
  bool finishing_ = false;
  bool done_ = false;
  // UNAVAILABLE is due; it waits for the write in flight.
  bool shutdown_requested_ = false;
  // A request named another session than the call's routing metadata: the
  // call ends with this status once the answers before it are written.
  std::optional<grpc::Status> refusal_;
  uint64_t accepted_ = 0;
  uint64_t refused_ = 0;
  std::string client_;  // client_name of the first request
  std::string end_reason_;
};

}  // namespace kavo

#endif  // KAVO_SERVICE_PUBLISH_FRAMES_CALL_H_
