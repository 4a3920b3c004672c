#ifndef KAVO_RELAY_FRAME_STREAM_H_
#define KAVO_RELAY_FRAME_STREAM_H_

#include <absl/base/thread_annotations.h>
#include <absl/status/status.h>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/mutex.h"
#include "kavomesh.pb.h"
#include "relay/forwarder_core.h"
#include "relay/frame_sink.h"
#include "session/channel.h"
#include "session/frame_listener.h"

namespace kavo {

// The subscriber side of one StreamFrames call, without gRPC: listens on its
// channel and, each time a frame is queued, takes the client's unread frames
// with the same delivery step as SubscribeFrame and writes them as one
// message. At most one write is in flight; frames queued meanwhile are
// gathered by the next write, so a slow reader falls behind in the channel's
// own queue like a slow poller and costs nothing more.
//
// Held by shared pointer (by its channel's listener list and by the call
// that owns the sink). Thread-safe: notifications arrive on publishing
// threads, write completions and ends on the call's threads.
class FrameStream : public FrameListener,
                    public std::enable_shared_from_this<FrameStream> {
 public:
  // `core` and `sink` must outlive every use of the stream: the sink until
  // the stream has ended and its last write or finish has completed.
  FrameStream(ForwarderCore& core, std::shared_ptr<Channel> channel,
              SubscribeFrameRequest request, FrameSink& sink);
  FrameStream(const FrameStream&) = delete;
  FrameStream& operator=(const FrameStream&) = delete;

  // Starts listening and delivers what is queued already.
  void start();
  void onFrameQueued() override;
  // The write started last has completed; `ok` false means the call is
  // broken and the stream ends without a status.
  void onWriteDone(bool ok);
  // Ends the stream and stops listening. With a status, frames already
  // taken are written first and the call is then finished with it; without
  // one (the call is gone) nothing more is written. The first end decides
  // the reason; returns false when the stream had already ended. An end
  // without a status after one with a status still cancels what was left
  // to write: the sink is not used after an end without a status returns.
  bool end(std::optional<absl::Status> status, const std::string& reason);

  const SubscribeFrameRequest& request() const { return request_; }
  uint64_t framesDelivered() const;
  // Empty until the stream has ended.
  std::string endReason() const;

 private:
  // Takes unread frames and writes them, until nothing is left or a write
  // is in flight. Requires: the caller set busy_.
  void pump();
  // Finishes the call if a status is waiting and no write is in flight.
  void finishIfDueLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // Constant after construction.
  ForwarderCore& core_;
  const std::shared_ptr<Channel> channel_;
  const SubscribeFrameRequest request_;
  FrameSink& sink_;

  // Guards the members below. Held while a write or the finish is started
  // on the sink, so that no write can follow the end; the sink takes its
  // own lock inside it and never calls back into this stream while holding
  // that lock. Never held while the channel is read.
  mutable Mutex mutex_;
  // A pump is running or a write is in flight: one owner at a time.
  bool busy_ ABSL_GUARDED_BY(mutex_) = false;
  // A frame was queued while busy_: the owner looks again.
  bool pending_ ABSL_GUARDED_BY(mutex_) = false;
  bool ended_ ABSL_GUARDED_BY(mutex_) = false;
  // Waits for the write in flight.
  std::optional<absl::Status> finish_status_ ABSL_GUARDED_BY(mutex_);
  bool finished_ ABSL_GUARDED_BY(mutex_) = false;
  uint64_t frames_delivered_ ABSL_GUARDED_BY(mutex_) = 0;
  std::string end_reason_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace kavo

#endif  // KAVO_RELAY_FRAME_STREAM_H_
