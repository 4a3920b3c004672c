#ifndef KAVO_CLIENT_PUBLISH_STREAM_H_
#define KAVO_CLIENT_PUBLISH_STREAM_H_

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/client_status.h"
#include "common/mutex.h"
#include "kavomesh.pb.h"

namespace kavo {

class WsPublishStreamIo;
class WsTransport;

// One open PublishFrames call on one channel: frames are written one after
// the other without waiting for their answers, and the server answers each
// frame with one PublishFrameResponse, in the order of the frames. A frame
// the server refuses is answered with success false and its error text (see
// `answerStatus`); the stream goes on.
//
// The answers are taken in one of two ways:
// - pull: `read` blocks until the next answer, or returns false after the
//   last one. Answers left unread hold the server back once the
//   connection's buffers are full, and then `write` blocks too: read them
//   on another thread, or alternate writes and reads;
// - push: a handler given at creation runs on the stream's own thread for
//   every answer; `read` is then not used.
//
// Created by KavoClient::publishStream; keeps its connection alive and may
// outlive the client. Thread-safe as gRPC streams are: one thread may
// `write` while another `read`s; `cancel` from any thread; `close` from the
// writing thread once it is done writing. A handler may call `cancel` but
// not `close`.
class PublishStream {
 public:
  using Handler = std::function<void(const PublishFrameResponse&)>;

  // Opens the stream for `client_name` of `session_id` on `channel_id`.
  // With a handler, starts the thread that takes the answers.
  PublishStream(std::shared_ptr<grpc::Channel> channel, uint32_t session_id,
                std::string client_name, uint32_t channel_id, Handler handler);
  // The same over a WebSocket connection (ws:// and wss:// targets).
  PublishStream(std::shared_ptr<WsTransport> transport, uint32_t session_id,
                std::string client_name, uint32_t channel_id, Handler handler);
  // Closes the stream (see `close`).
  ~PublishStream();
  PublishStream(const PublishStream&) = delete;
  PublishStream& operator=(const PublishStream&) = delete;

  // Sends one frame. False when the stream has ended and can take no more
  // frames; `close` then says why.
  bool write(const DataFrame& frame);

  // Pull mode: waits for the next answer; false once every answer has been
  // read and the stream has ended.
  bool read(PublishFrameResponse* answer);

  // Ends the stream at once; frames not yet answered may be lost. The end
  // is then reported as OK.
  void cancel();

  // Says that no more frames follow, waits for the answers still due and
  // for the end of the stream and returns how it ended: OK, or the
  // transport failure that broke it. In pull mode the answers not yet read
  // are appended to `unread` (when given). Idempotent.
  ClientStatus close(std::vector<PublishFrameResponse>* unread = nullptr);

  // Frames written and answers received so far.
  uint64_t framesWritten() const { return written_.load(); }
  uint64_t answersReceived() const { return answers_.load(); }

  // The outcome of one answer, like the unary publish call reports it: OK,
  // or the server's refusal ("Failed to enqueue data - publisher not
  // registered", "Session not found", ...).
  static ClientStatus answerStatus(const PublishFrameResponse& answer);

 private:
  // Reads the remaining answers into `unread` (dropped when null) and takes
  // the final status.
  void finishLocked(std::vector<PublishFrameResponse>* unread)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(read_mutex_);
  // The handler thread of push mode.
  void deliver();

  // Constant after construction.
  std::shared_ptr<grpc::Channel> channel_;
  Handler handler_;

  grpc::ClientContext context_;  // thread-safe for TryCancel
  std::unique_ptr<grpc::ClientReaderWriterInterface<PublishFrameRequest,
                                                    PublishFrameResponse>>
      stream_;
  // The stream when over WebSocket (owned by stream_), for cancel.
  WsPublishStreamIo* ws_stream_ = nullptr;
  std::atomic<bool> cancelled_{false};
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> answers_{0};

  // Guards the writing side of stream_ (Write, WritesDone), request_'s
  // frame and writes_done_. Never held together with read_mutex_.
  Mutex write_mutex_;
  bool writes_done_ ABSL_GUARDED_BY(write_mutex_) = false;
  // The identity, set at construction; the frame is set per write.
  PublishFrameRequest request_ ABSL_GUARDED_BY(write_mutex_);

  // Guards the reading side of stream_ (Read, Finish), finished_ and
  // status_; held while `read` blocks.
  Mutex read_mutex_;
  bool finished_ ABSL_GUARDED_BY(read_mutex_) = false;
  ClientStatus status_ ABSL_GUARDED_BY(read_mutex_);

  // Push mode's answer thread; declared last so that it starts after and
  // is joined (in close) before every member it uses.
  std::thread thread_;
};

}  // namespace kavo

#endif  // KAVO_CLIENT_PUBLISH_STREAM_H_
