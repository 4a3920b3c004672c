#ifndef KAVO_WEBSOCKET_CLIENT_MESSAGE_HANDLER_H_
#define KAVO_WEBSOCKET_CLIENT_MESSAGE_HANDLER_H_

#include <absl/base/thread_annotations.h>
#include <absl/status/status.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "kavomesh_wire.pb.h"
#include "kavomesh_ws.pb.h"
#include "security/access_scope.h"
#include "websocket/message_output.h"
#include "websocket/websocket_backend.h"
#include "websocket/websocket_subscription.h"

namespace kavo {

// The relay's side of one WebSocket connection, without the network: takes
// the connection's ClientMessages in the order they arrived and sends the
// ServerMessages that answer them, with the same answers and texts as the
// gRPC calls. Push subscriptions follow StreamFrames: one per session,
// channel and client whatever the transport, the older ending with ABORTED.
//
// Owned by its connection. `parse`, `handle` and `handleText` are called
// one message at a time (never concurrently); `endAll` and
// `subscriptionCount` may be called from any thread.
class ClientMessageHandler {
 public:
  // What the connection learned at its upgrade.
  struct Identity {
    // The Authorization header's value, or "Bearer " and the token of a
    // "kavomesh.token.<token>" subprotocol; empty without a token.
    std::string authorization;
    // The `session` query parameter of the connection's URL, when present:
    // every request must name that session.
    std::optional<std::string> session;
    // For the refusal lines.
    std::string peer;
  };

  ClientMessageHandler(WebSocketBackend& backend,
                       std::shared_ptr<MessageOutput> output,
                       Identity identity);
  // Ends the subscriptions still open without a status.
  ~ClientMessageHandler();
  ClientMessageHandler(const ClientMessageHandler&) = delete;
  ClientMessageHandler& operator=(const ClientMessageHandler&) = delete;

  // Whether handling `message` may write console lines or open a stream
  // (a join, a subscribe): the connection handles those off its event
  // loop, and the next message only after them.
  static bool runsOffLoop(const wire::ClientMessage& message);

  // Reads one binary message (a publish's frame stays as its bytes, and
  // must decode as a DataFrame). One that cannot be read is answered with
  // `error` (echoing its request_id when that much could be read) and
  // gives nullopt.
  std::optional<wire::ClientMessage> parse(std::string_view bytes);
  void handle(const wire::ClientMessage& message);
  // parse, then handle.
  void handleBinary(std::string_view bytes);
  // A text message: answered with `error`; the connection goes on.
  void handleText();

  // Ends every open subscription: with `status` each sends what it had
  // taken and then `end`; without one (the connection is gone) nothing
  // more is sent.
  void endAll(std::optional<absl::Status> status, const std::string& reason);
  size_t subscriptionCount() const;

 private:
  // The open subscriptions by request_id. Shared with the subscriptions'
  // release callbacks, which may run after the handler has gone.
  struct Table {
    mutable Mutex mutex;
    std::map<uint64_t, std::shared_ptr<WebSocketSubscription>> open
        ABSL_GUARDED_BY(mutex);
  };

  // The authorizer's and the session parameter's verdict on a request;
  // OK to go ahead. A refusal by the authorizer is logged.
  absl::Status admit(const AccessScope& scope, uint32_t session_id) const;
  void subscribe(uint64_t request_id, const SubscribeFrameRequest& request);
  void cancel(uint64_t request_id);
  void publish(uint64_t request_id, const wire::PublishFrameRequest& request);
  // Answers `request_id` with `error`.
  void refuse(uint64_t request_id, const absl::Status& status);
  void refuseSubscription(uint64_t request_id, const absl::Status& status,
                          const std::string& line);
  void send(const ws::ServerMessage& message);

  // Constant after construction.
  WebSocketBackend& backend_;
  const std::shared_ptr<MessageOutput> output_;
  const Identity identity_;
  const std::shared_ptr<Table> table_;
};

}  // namespace kavo

#endif  // KAVO_WEBSOCKET_CLIENT_MESSAGE_HANDLER_H_
