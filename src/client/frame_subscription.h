#ifndef KAVO_CLIENT_FRAME_SUBSCRIPTION_H_
#define KAVO_CLIENT_FRAME_SUBSCRIPTION_H_

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "client/client_status.h"
#include "common/cond_var.h"
#include "common/mutex.h"
#include "kavomesh.pb.h"

namespace kavo {

class WsFrameReader;
class WsTransport;

// One open StreamFrames call: the server pushes the frames of one channel
// to this subscriber as they are queued, each message carrying the frames
// queued since the previous one, oldest first. The subscription lasts until
// it is cancelled or closed, or until the server ends it (session or
// channel unknown, not a subscriber, replaced by a newer stream of the same
// client, server shutting down, connection lost).
//
// Two ways to take the frames:
// - pull: `next` blocks until the next message or the end;
// - push: a handler given at creation runs on the subscription's own
//   thread for every message; `next` is then not used.
// Either way `close` ends the subscription and says how it ended.
//
// Created by KavoClient::subscribe; the subscription keeps its connection
// alive and may outlive the client. Thread-safe: `cancel`, `close`,
// `waitForEnd` and `ended` may be called from any thread, also while
// another thread is blocked in `next`; `next` itself from one thread at a
// time. A handler may call `cancel` but must not call `close` or destroy
// the subscription.
class FrameSubscription {
 public:
  using Handler = std::function<void(const SubscribeFrameResponse&)>;

  // Opens the stream. With a handler, starts the delivery thread.
  FrameSubscription(std::shared_ptr<grpc::Channel> channel,
                    const SubscribeFrameRequest& request, Handler handler);
  // The same over a WebSocket connection (ws:// and wss:// targets).
  FrameSubscription(std::shared_ptr<WsTransport> transport,
                    const SubscribeFrameRequest& request, Handler handler);
  // Closes the subscription (see `close`).
  ~FrameSubscription();
  FrameSubscription(const FrameSubscription&) = delete;
  FrameSubscription& operator=(const FrameSubscription&) = delete;

  // Pull mode: waits for the next message and returns true, or returns
  // false once the subscription has ended (then `close` says why).
  bool next(SubscribeFrameResponse* message);

  // Asks the stream to end; returns at once. Frames already on their way
  // may still be delivered. The end is then reported as OK.
  void cancel();

  // Ends the subscription if it is still open (frames not yet taken are
  // dropped), waits until it has ended and returns how it ended: OK when
  // the caller cancelled or closed it, a transport failure (UNAVAILABLE at
  // server shutdown or a lost connection), or the server's refusal with
  // its code and text ("Session not found", a replacement, ...).
  // Idempotent.
  ClientStatus close();

  // True once the stream has ended and its status is known.
  bool ended() const;
  // Waits until the stream has ended; false if it is still open after
  // `timeout`. In pull mode the end is noticed by `next`.
  bool waitForEnd(std::chrono::milliseconds timeout) const;

  // Messages and frames received so far.
  uint64_t messagesReceived() const { return messages_.load(); }
  uint64_t framesReceived() const { return frames_.load(); }

 private:
  // Reads the rest of the stream and takes its final status.
  // Requires: the stream not finished.
  void finishLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(read_mutex_);
  // Delivery thread of push mode.
  void deliver();

  // Constant after construction.
  std::shared_ptr<grpc::Channel> channel_;
  Handler handler_;

  // The call. The context is thread-safe for TryCancel; the reader is used
  // only under read_mutex_.
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReaderInterface<SubscribeFrameResponse>> reader_
      ABSL_PT_GUARDED_BY(read_mutex_);
  // The reader when over WebSocket (owned by reader_), for cancel.
  WsFrameReader* ws_reader_ = nullptr;
  std::atomic<bool> cancelled_{false};
  std::atomic<uint64_t> messages_{0};
  std::atomic<uint64_t> frames_{0};

  // Serialises Read and Finish on reader_; held while `next` blocks, which
  // `cancel` ends. Taken before end_mutex_, never the other way round.
  Mutex read_mutex_ ABSL_ACQUIRED_BEFORE(end_mutex_);

  mutable Mutex end_mutex_;
  mutable CondVar end_cv_;  // notified when finished_ turns true
  bool finished_ ABSL_GUARDED_BY(end_mutex_) = false;
  ClientStatus status_ ABSL_GUARDED_BY(end_mutex_);

  // Push mode's delivery thread; declared last so that it starts after and
  // is joined (in the destructor's close) before every member it uses.
  std::thread thread_;
};

}  // namespace kavo

#endif  // KAVO_CLIENT_FRAME_SUBSCRIPTION_H_
