#ifndef KAVO_RELAY_ADMIN_CORE_H_
#define KAVO_RELAY_ADMIN_CORE_H_

#include <chrono>
#include <functional>

#include "kavomesh_admin.pb.h"
#include "relay/watch_hub.h"
#include "session/session_manager.h"

namespace kavo {

// What the three KavoAdmin calls do, on their messages and without gRPC:
// lists sessions, removes subscriptions and runs a session watch. Holds
// two references and no lock of its own; any number of threads may call
// it at once.
class AdminCore {
 public:
  // How a watch ended.
  enum class WatchEnd {
    kSessionNotFound,  // there was no such session to watch
    kSessionGone,      // the session was removed while watched
    kCancelled,        // the caller went away
    kWriteFailed,      // the stream could not take a message
  };

  // Both must outlive the core. `poll` is how often a waiting watch checks
  // whether its caller or its session is still there.
  AdminCore(SessionManager& sessions, WatchHub& hub,
            std::chrono::milliseconds poll = std::chrono::milliseconds(200));

  void listSessions(const ListSessionsRequest& request,
                    ListSessionsResponse* response);
  void unsubscribe(const UnsubscribeRequest& request,
                   UnsubscribeResponse* response);

  // Streams the session's frames to `write` until `cancelled` answers true,
  // `write` returns false or the session is removed. Blocks the calling
  // thread for the whole watch.
  WatchEnd watch(const WatchSessionRequest& request,
                 const std::function<bool()>& cancelled,
                 const std::function<bool(const WatchedFrame&)>& write);

 private:
  SessionManager& sessions_;
  WatchHub& hub_;
  const std::chrono::milliseconds poll_;
};

}  // namespace kavo

#endif  // KAVO_RELAY_ADMIN_CORE_H_
