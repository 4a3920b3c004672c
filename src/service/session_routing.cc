/*
 * Compares the session named in a call's metadata, as text, with the one in its request.
 */
#include "service/session_routing.h"

#include <string>

namespace kavo {

grpc::Status SessionRouting::check(const Metadata& metadata,
                                   uint32_t session_id) {
  const std::string expected = std::to_string(session_id);
  auto range = metadata.equal_range(kMetadataKey);
  for (auto it = range.first; it != range.second; ++it) {
    const std::string named(it->second.data(), it->second.size());
    // A key can occur several times, and the first mismatch refuses the call: for session 7,
    // entries "7" and "7" pass, while "7" and "8" are refused with '8' in the message.
    if (named == expected) continue;
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        std::string(kMetadataKey) +
                            " metadata names session '" + named +
                            "' but the request names session " + expected);
  }
  return grpc::Status::OK;
}

grpc::Status SessionRouting::check(const grpc::ServerContextBase* context,
                                   uint32_t session_id) {
  if (context == nullptr) return grpc::Status::OK;
  return check(context->client_metadata(), session_id);
}

}  // namespace kavo
