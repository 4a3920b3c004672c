#ifndef KAVO_RELAY_ADMIN_CORE_H_
#define KAVO_RELAY_ADMIN_CORE_H_

#include <chrono>
#include <functional>

#include <absl/status/status.h>

#include "kavomesh_admin.pb.h"
#include "relay/stream_registry.h"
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
    kTooManyChannels,  // the request names more channels than a session has
    kTooManyTaps,      // the session or the server has its most taps
  };

  // A tap opened by openWatch: the watcher, or why there is none.
  struct OpenedWatch {
    std::shared_ptr<SessionWatcher> watcher;
    WatchEnd refusal = WatchEnd::kCancelled;  // when watcher is null
  };

  // The status that ends a push subscription removed by an operator.
  static constexpr char kUnsubscribed[] = "Unsubscribed by an operator";

  // All must outlive the core. `poll` is how often a waiting watch checks
  // whether its caller or its session is still there.
  AdminCore(SessionManager& sessions, WatchHub& hub, StreamRegistry& streams,
            std::chrono::milliseconds poll = std::chrono::milliseconds(200),
            uint32_t max_page_size = 100);

  // One page of the listing; INVALID_ARGUMENT for a page token that this
  // server did not hand out.
  absl::Status listSessions(const ListSessionsRequest& request,
                            ListSessionsResponse* response);
  // Removes the subscription and ends the client's push subscription of
  // the channel, if one is open, with FAILED_PRECONDITION kUnsubscribed.
  void unsubscribe(const UnsubscribeRequest& request,
                   UnsubscribeResponse* response);

  // Opens a tap on the session for a streaming call, which reads it as its
  // ready listener tells and gives it back with closeWatch.
  OpenedWatch openWatch(const WatchSessionRequest& request);
  void closeWatch(const std::shared_ptr<SessionWatcher>& watcher);
  // The text a refused watch ends with.
  std::string refusalText(WatchEnd refusal) const;

  // Streams the session's frames to `write` until `cancelled` answers true,
  // `write` returns false or the session is removed. Blocks the calling
  // thread for the whole watch.
  WatchEnd watch(const WatchSessionRequest& request,
                 const std::function<bool()>& cancelled,
                 const std::function<bool(const WatchedFrame&)>& write);

 private:
  SessionManager& sessions_;
  WatchHub& hub_;
  StreamRegistry& streams_;
  const std::chrono::milliseconds poll_;
  const uint32_t max_page_size_;
};

}  // namespace kavo

#endif  // KAVO_RELAY_ADMIN_CORE_H_
