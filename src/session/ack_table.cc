/*
 * Keeps acknowledged sequences in a map by session and client, with a per-client list that orders
 * the entries whose channel the session lacks. record() stores the value, then trims that list
 * from its oldest end, asking the channel check between locked sections rather than inside them.
 * An entry and its list node must change together, which is why place() does both.
 */
#include "session/ack_table.h"

namespace kavo {

void AckTable::place(ClientAcks& client, uint32_t channel_id, Entry& entry,
                     bool known) {
  // `at` is valid only while `unknown` is set. Removing and appending moves a repeated channel to
  // the back: [5, 7] becomes [7, 5] when 5 is recorded again.
  if (entry.unknown) client.unknown.erase(entry.at);
  entry.unknown = !known;
  if (entry.unknown) {
    entry.at = client.unknown.insert(client.unknown.end(), channel_id);
  }
}

void AckTable::record(uint32_t session_id, const std::string& client_name,
                      uint32_t channel_id, uint64_t acked_sequence,
                      size_t max_unknown, const ChannelCheck& has_channel) {
  const ClientKey key(session_id, client_name);
  // Asked before locking, because the check may take other locks.
  const bool known = has_channel(channel_id);
  uint32_t oldest = 0;
  {
    MutexLock lock(mutex_);
    ClientAcks& client = clients_[key];
    Entry& entry = client.entries[channel_id];
    entry.value = acked_sequence;
    // A new value for an unknown channel makes it the most recent one.
    place(client, channel_id, entry, known);
    // With max_unknown 2 and the list [5, 7, 9], oldest becomes 5 and the loop below runs; with
    // two entries the work ends here.
    if (!overflowing(key, max_unknown, &oldest)) return;
  }
  // Each overflowing entry is checked again without the lock: a join may
  // have added its channel since, and then it is kept.
  for (;;) {
    const bool now_known = has_channel(oldest);
    MutexLock lock(mutex_);
    auto client = clients_.find(key);
    if (client == clients_.end()) return;  // the session went meanwhile
    auto entry = client->second.entries.find(oldest);
    // Another thread may have dropped the entry or found its channel between the two sections;
    // then only the limit is checked again.
    if (entry != client->second.entries.end() && entry->second.unknown) {
      if (now_known) {
        // Leaves the list but keeps its value, so it no longer counts toward the limit.
        place(client->second, oldest, entry->second, true);
      } else {
        client->second.unknown.erase(entry->second.at);
        client->second.entries.erase(entry);
      }
    }
    if (!overflowing(key, max_unknown, &oldest)) return;
  }
}

bool AckTable::overflowing(const ClientKey& key, size_t max_unknown,
                           uint32_t* channel_id) const {
  const auto client = clients_.find(key);
  // A size above max_unknown is at least 1, so front() is never called on an empty list, even for
  // a limit of 0.
  if (client == clients_.end() ||
      client->second.unknown.size() <= max_unknown) {
    return false;
  }
  *channel_id = client->second.unknown.front();
  return true;
}

uint64_t AckTable::acked(uint32_t session_id, const std::string& client_name,
                         uint32_t channel_id) const {
  MutexLock lock(mutex_);
  const auto client = clients_.find(ClientKey(session_id, client_name));
  if (client == clients_.end()) return 0;
  const auto entry = client->second.entries.find(channel_id);
  return entry == client->second.entries.end() ? 0 : entry->second.value;
}

size_t AckTable::entries(uint32_t session_id,
                         const std::string& client_name) const {
  MutexLock lock(mutex_);
  const auto client = clients_.find(ClientKey(session_id, client_name));
  return client == clients_.end() ? 0 : client->second.entries.size();
}

void AckTable::eraseSession(uint32_t session_id) {
  MutexLock lock(mutex_);
  // Keys sort by session id first, so the session's clients lie side by side, starting at the
  // smallest possible name.
  auto it = clients_.lower_bound(ClientKey(session_id, std::string()));
  while (it != clients_.end() && it->first.first == session_id) {
    it = clients_.erase(it);
  }
}

}  // namespace kavo
