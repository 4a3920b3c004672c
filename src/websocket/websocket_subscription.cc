/*
 * Carries one FrameStream's output onto a WebSocket connection. open() registers the stream and
 * starts it; the stream then calls startWrite(), and the completion of each message goes back to
 * it through onWriteDone(). An ending with a status travels through the stream to finish(), while
 * one without goes straight to release(), where both paths meet and the clean-up happens once.
 */
#include "websocket/websocket_subscription.h"

#include <string>
#include <utility>

#include "common/text_escape.h"
#include "websocket/message_wire.h"

namespace kavo {

WebSocketSubscription::WebSocketSubscription(
    WebSocketBackend& backend, std::shared_ptr<MessageOutput> output,
    uint64_t request_id, Released released)
    : backend_(backend),
      output_(std::move(output)),
      request_id_(request_id),
      released_(std::move(released)) {}

// The object must already be owned by a shared_ptr, because the stream's callbacks use
// shared_from_this().
void WebSocketSubscription::open(std::shared_ptr<Channel> channel,
                                 const SubscribeFrameRequest& request) {
  session_id_ = request.session_id();
  stream_ = std::make_shared<FrameStream>(backend_.core, std::move(channel),
                                          request, *this);
  // The new stream takes the registry entry before it starts, so the older one has been told to
  // end before this one is started.
  if (std::shared_ptr<FrameStream> older = backend_.streams.replace(stream_)) {
    older->end(absl::AbortedError("Stream replaced by a newer stream for the "
                                  "same session, channel and client"),
               "replaced by a newer stream");
  }
  stream_->start();
}

void WebSocketSubscription::end(std::optional<absl::Status> status,
                                const std::string& reason) {
  // Never opened: there is no stream or session count to undo, only the handler to tell.
  if (!stream_) return release();
  if (status) {
    // The stream finishes with it, which sends `end` and then releases.
    stream_->end(std::move(status), reason);
    return;
  }
  stream_->end(std::nullopt, reason);
  release();
}

void WebSocketSubscription::startWrite(
    const wire::SubscribeFrameResponse& message) {
  // Runs under the stream's lock: encode and hand over, nothing more.
  output_->send(
      MessageWire::frames(request_id_, message),
      [self = shared_from_this()](bool ok) { self->stream_->onWriteDone(ok); });
}

void WebSocketSubscription::finish(const absl::Status& status) {
  // The write result is ignored, so the subscription is released even if the end message could not
  // be sent.
  output_->send(MessageWire::end(request_id_, status),
                [self = shared_from_this()](bool) { self->release(); });
}

void WebSocketSubscription::release() {
  // exchange() returns the old value, so just the first of several racing callers gets past this
  // line.
  if (released_once_.exchange(true)) return;
  if (stream_) {
    // A stream that ended without a status (its connection broke) has not
    // been told to end by anyone else yet.
    stream_->end(std::nullopt, "connection closed");
    backend_.streams.remove(*stream_);
    // Gives back the count that was taken for this stream before open().
    backend_.sessions.closeStream(session_id_);
    const SubscribeFrameRequest& request = stream_->request();
    backend_.log("[📡 WebSocket] Subscription ended: session_id=" +
                     std::to_string(request.session_id()) +
                     ", channel_id=" + std::to_string(request.channel_id()) +
                     ", client_name='" + escapeControl(request.client_name()) +
                     "', frames_delivered=" +
                     std::to_string(stream_->framesDelivered()) + " (" +
                     stream_->endReason() + ")",
                 false);
  }
  // Comes last, since the handler may drop its pointer to this object here.
  if (released_) released_(request_id_, this);
}

}  // namespace kavo
