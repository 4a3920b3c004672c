#ifndef KAVO_SESSION_ACK_TABLE_H_
#define KAVO_SESSION_ACK_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <utility>

#include "common/mutex.h"

namespace kavo {

// The last sequence each client reported with SendAck, per session, client
// name and channel id. Owned by SessionManager.
//
// Bounded by the session's own limits: an entry for a channel the session
// has is always kept, but per client only `max_unknown` entries are kept
// for channel ids the session does not have, the least recently recorded
// replaced first. Such an entry still answers once a later join adds its
// channel, as long as it was kept until then.
//
// Thread-safe: its own mutex, never held together with another lock (the
// channel check passed to `record` runs without it).
class AckTable {
 public:
  // Whether the session has the channel; may take other locks.
  using ChannelCheck = std::function<bool(uint32_t channel_id)>;

  // Stores `acked_sequence`, replacing any earlier value, even a larger one,
  // then drops the client's oldest entries for channels the session does
  // not have (asked of `has_channel`) beyond `max_unknown`.
  void record(uint32_t session_id, const std::string& client_name,
              uint32_t channel_id, uint64_t acked_sequence, size_t max_unknown,
              const ChannelCheck& has_channel);
  // The stored value, or 0 when the client never acknowledged the channel
  // in this session (or its entry was dropped).
  uint64_t acked(uint32_t session_id, const std::string& client_name,
                 uint32_t channel_id) const;
  // Forgets every acknowledgement of the session.
  void eraseSession(uint32_t session_id);
  // Entries held for the client (for tests).
  size_t entries(uint32_t session_id, const std::string& client_name) const;

 private:
  struct Entry {
    uint64_t value = 0;
    // Whether the entry is in the client's `unknown` list, and where.
    bool unknown = false;
    std::list<uint32_t>::iterator at;
  };
  struct ClientAcks {
    std::map<uint32_t, Entry> entries;  // by channel id
    // Channel ids of entries recorded while the session lacked them,
    // least recently recorded first.
    std::list<uint32_t> unknown;
  };
  using ClientKey = std::pair<uint32_t, std::string>;

  // Marks the entry as one for a channel the session has, or not.
  static void place(ClientAcks& client, uint32_t channel_id, Entry& entry,
                    bool known);
  // The oldest unknown channel of the client when it holds more than
  // `max_unknown` of them; false otherwise.
  bool overflowing(const ClientKey& key, size_t max_unknown,
                   uint32_t* channel_id) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  mutable Mutex mutex_;
  // By session id and client name.
  std::map<ClientKey, ClientAcks> clients_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace kavo

#endif  // KAVO_SESSION_ACK_TABLE_H_
