#ifndef KAVO_CLIENT_SESSION_METADATA_H_
#define KAVO_CLIENT_SESSION_METADATA_H_

#include <grpcpp/client_context.h>

#include <cstdint>

namespace kavo {

// The routing metadata of a call that names a session. A proxy in front of
// several servers hashes it to pick the server that holds the session, and
// the server refuses a call whose metadata and body name different
// sessions. Stateless.
class SessionMetadata {
 public:
  // The metadata key; the value is the session id in decimal.
  static constexpr char kKey[] = "kavo-session-id";

  // Adds the entry for `session_id` to a call not yet started.
  static void addTo(grpc::ClientContext* context, uint32_t session_id);
};

}  // namespace kavo

#endif  // KAVO_CLIENT_SESSION_METADATA_H_
