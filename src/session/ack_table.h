#ifndef KAVO_SESSION_ACK_TABLE_H_
#define KAVO_SESSION_ACK_TABLE_H_

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "common/mutex.h"

namespace kavo {

// The last sequence each client reported with SendAck, per session, client
// name and channel id. Owned by SessionManager.
// Thread-safe: its own mutex, never held together with another lock.
class AckTable {
 public:
  // Stores `acked_sequence`, replacing any earlier value, even a larger one.
  void record(uint32_t session_id, const std::string& client_name,
              uint32_t channel_id, uint64_t acked_sequence);
  // The stored value, or 0 when the client never acknowledged the channel
  // in this session.
  uint64_t acked(uint32_t session_id, const std::string& client_name,
                 uint32_t channel_id) const;
  // Forgets every acknowledgement of the session.
  void eraseSession(uint32_t session_id);

 private:
  using Key = std::tuple<uint32_t, std::string, uint32_t>;

  mutable Mutex mutex_;
  // By session id, name, channel id.
  std::map<Key, uint64_t> acked_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace kavo

#endif  // KAVO_SESSION_ACK_TABLE_H_
