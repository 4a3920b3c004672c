/*
 * Writes a session id into a call's metadata as decimal text, 42 as "42".
 */
#include "client/session_metadata.h"

#include <string>

namespace kavo {

void SessionMetadata::addTo(grpc::ClientContext* context, uint32_t session_id) {
  context->AddMetadata(kKey, std::to_string(session_id));
}

}  // namespace kavo
