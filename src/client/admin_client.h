#ifndef KAVO_CLIENT_ADMIN_CLIENT_H_
#define KAVO_CLIENT_ADMIN_CLIENT_H_

#include <grpcpp/channel.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/client_status.h"
#include "client/connection_security.h"
#include "kavomesh_admin.grpc.pb.h"

namespace kavo {

// A client of a server's KavoAdmin service: one connection and one method
// per call. Each returns a ClientStatus that tells a transport failure from
// the server's refusal. Thread-safe: calls may run concurrently.
class AdminClient {
 public:
  // `target` is "host:port"; `call_timeout` bounds the unary calls (zero:
  // no deadline); `security` gives TLS and the token. Does not connect yet.
  // Throws std::runtime_error when a PEM file cannot be read.
  AdminClient(const std::string& target, std::chrono::milliseconds call_timeout,
              const ConnectionSecurity& security = {});

  // Every live session, or only `session_id` when it is not 0.
  ClientStatus listSessions(uint32_t session_id,
                            ListSessionsResponse* response);
  ClientStatus unsubscribe(uint32_t session_id, uint32_t channel_id,
                           const std::string& client_name,
                           UnsubscribeResponse* response);
  // Streams the session's frames (of `channel_ids`, or all when empty) to
  // `on_frame` until it returns false, `stop` answers true (checked several
  // times a second) or the server ends the stream. Ending it from this side
  // is a success.
  ClientStatus watch(uint32_t session_id,
                     const std::vector<uint32_t>& channel_ids,
                     const std::function<bool(const WatchedFrame&)>& on_frame,
                     const std::function<bool()>& stop);

 private:
  const std::chrono::milliseconds call_timeout_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<KavoAdmin::Stub> stub_;
};

}  // namespace kavo

#endif  // KAVO_CLIENT_ADMIN_CLIENT_H_
