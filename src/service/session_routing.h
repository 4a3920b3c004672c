#ifndef KAVO_SERVICE_SESSION_ROUTING_H_
#define KAVO_SERVICE_SESSION_ROUTING_H_

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/string_ref.h>

#include <cstdint>
#include <map>

namespace kavo {

// The session a call is routed by. A proxy in front of several servers
// picks the server from the `kavo-session-id` metadata of each call, so a
// call whose metadata names another session than its body would reach a
// server that may not hold that session; such a call is refused rather
// than served by the wrong server. Calls without the metadata are served
// as they are (single-server use). Stateless; safe from any thread.
class SessionRouting {
 public:
  // The metadata key (lower case, as HTTP/2 carries it).
  static constexpr char kMetadataKey[] = "kavo-session-id";

  using Metadata = std::multimap<grpc::string_ref, grpc::string_ref>;

  // OK when `metadata` has no routing entry or every routing entry is the
  // decimal form of `session_id`; otherwise INVALID_ARGUMENT with a message
  // naming both ids. Only the canonical form counts ("7", not "07" or
  // " 7"): the proxy hashes the text, so two spellings of one session could
  // land on two servers.
  static grpc::Status check(const Metadata& metadata, uint32_t session_id);
  // The same for the metadata of a call being served; a call without a
  // context (handlers called directly) carries no metadata.
  static grpc::Status check(const grpc::ServerContextBase* context,
                            uint32_t session_id);
};

}  // namespace kavo

#endif  // KAVO_SERVICE_SESSION_ROUTING_H_
