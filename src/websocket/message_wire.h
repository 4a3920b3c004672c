#ifndef KAVO_WEBSOCKET_MESSAGE_WIRE_H_
#define KAVO_WEBSOCKET_MESSAGE_WIRE_H_

#include <absl/status/status.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "kavomesh.pb.h"
#include "kavomesh_wire.pb.h"
#include "kavomesh_ws.pb.h"

namespace kavo {

// Encodings of the WebSocket messages that the relay sends most often or
// must make from something that is not a message. Stateless.
class MessageWire {
 public:
  // A `frames` delivery: the ServerMessage bytes, made by appending the
  // encoded response to the request_id without copying its frames into a
  // ServerMessage first.
  static std::string frames(uint64_t request_id,
                            const wire::SubscribeFrameResponse& delivery);
  // A `poll` answer, made the same way.
  static std::string poll(uint64_t request_id,
                          const wire::SubscribeFrameResponse& answer);
  // An `end` or `error` message with `status`.
  static std::string end(uint64_t request_id, const absl::Status& status);
  static std::string error(uint64_t request_id, const absl::Status& status);
  // The request_id of a ClientMessage that does not parse as a whole, when
  // it leads the bytes as a well-formed field; 0 otherwise.
  static uint64_t leadingRequestId(std::string_view bytes);
  // `status` as the wire's Status.
  static void fill(const absl::Status& status, ws::Status* wire);
};

}  // namespace kavo

#endif  // KAVO_WEBSOCKET_MESSAGE_WIRE_H_
