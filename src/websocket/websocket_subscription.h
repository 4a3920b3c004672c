#ifndef KAVO_WEBSOCKET_WEBSOCKET_SUBSCRIPTION_H_
#define KAVO_WEBSOCKET_WEBSOCKET_SUBSCRIPTION_H_

#include <absl/status/status.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kavomesh.pb.h"
#include "relay/frame_sink.h"
#include "relay/frame_stream.h"
#include "websocket/message_output.h"
#include "websocket/websocket_backend.h"

namespace kavo {

// One push subscription of a WebSocket connection: a FrameStream on its
// channel whose writes become `frames` messages on the connection and whose
// finish becomes the `end` message, both carrying the request_id that
// opened it. A write counts as done once the connection has written it to
// the socket, so a reader that falls behind waits in the channel's queue
// (drop-oldest) rather than in the connection's buffer.
//
// Held by shared pointer: by the connection's handler until it is released,
// and by the completions of its messages in flight. Thread-safe.
class WebSocketSubscription
    : public FrameSink,
      public std::enable_shared_from_this<WebSocketSubscription> {
 public:
  // Called once, on release, with the subscription's request_id.
  using Released = std::function<void(uint64_t request_id,
                                      const WebSocketSubscription* which)>;

  WebSocketSubscription(WebSocketBackend& backend,
                        std::shared_ptr<MessageOutput> output,
                        uint64_t request_id, Released released);
  WebSocketSubscription(const WebSocketSubscription&) = delete;
  WebSocketSubscription& operator=(const WebSocketSubscription&) = delete;

  // Opens the stream on `channel`, whose check has passed and whose session
  // already counts this stream (SessionManager::openStream): replaces the
  // reader's older stream, on either transport, and delivers what is queued.
  void open(std::shared_ptr<Channel> channel,
            const SubscribeFrameRequest& request);
  // Ends the stream. With a status, frames already taken go out first and
  // then `end` with it; without one (the connection is gone) nothing more
  // is sent. Either way the subscription is released once it is over.
  void end(std::optional<absl::Status> status, const std::string& reason);

  uint64_t requestId() const { return request_id_; }

  // FrameSink, called by the stream.
  void startWrite(const wire::SubscribeFrameResponse& message) override;
  void finish(const absl::Status& status) override;

 private:
  // Forgets the stream in the registry, lets its session go idle again and
  // tells the handler. Once; later calls do nothing.
  void release();

  // Constant after construction (stream_ once open() has run, before the
  // subscription is shared with any other thread).
  WebSocketBackend& backend_;
  const std::shared_ptr<MessageOutput> output_;
  const uint64_t request_id_;
  const Released released_;
  std::shared_ptr<FrameStream> stream_;
  uint32_t session_id_ = 0;

  std::atomic<bool> released_once_{false};
};

}  // namespace kavo

#endif  // KAVO_WEBSOCKET_WEBSOCKET_SUBSCRIPTION_H_
