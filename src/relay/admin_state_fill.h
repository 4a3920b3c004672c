#ifndef KAVO_RELAY_ADMIN_STATE_FILL_H_
#define KAVO_RELAY_ADMIN_STATE_FILL_H_

#include "kavomesh_admin.pb.h"
#include "session/session_manager.h"

namespace kavo {

// The operator's view of latency and trouble in a ListSessions answer: frame
// waits per channel and path, each subscriber's receiving path and each
// client's advised pauses, added to the messages the admin core fills.
// Stateless.
class AdminStateFill {
 public:
  // The bucket bounds, once per answer.
  static void fillBounds(ListSessionsResponse* response);
  // Capacity and waits of the channel.
  static void fillChannel(const ChannelDetail& detail, ChannelState* channel);
  static void fillSubscriber(const SubscriberBacklog& detail,
                             SubscriberState* subscriber);
  static void fillClient(const SessionDetail& session, ClientState* client);
};

}  // namespace kavo

#endif  // KAVO_RELAY_ADMIN_STATE_FILL_H_
