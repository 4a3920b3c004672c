#ifndef KAVO_WEBSOCKET_MESSAGE_OUTPUT_H_
#define KAVO_WEBSOCKET_MESSAGE_OUTPUT_H_

#include <functional>
#include <string>

namespace kavo {

// The sending side of one WebSocket connection, as the message handler and
// its subscriptions see it: encoded ServerMessages go out in the order they
// are sent. Thread-safe; `send` never blocks and never calls back before it
// returns.
class MessageOutput {
 public:
  // Called once per message: true once it has been written to the socket,
  // false when it never will be (the connection closed first).
  using Written = std::function<void(bool)>;

  virtual ~MessageOutput() = default;
  // Queues one binary message. `written`, when given, runs later on the
  // connection's own event loop.
  virtual void send(std::string bytes, Written written = nullptr) = 0;
};

}  // namespace kavo

#endif  // KAVO_WEBSOCKET_MESSAGE_OUTPUT_H_
