#include "session/ack_table.h"

namespace kavo {

void AckTable::record(uint32_t session_id, const std::string& client_name,
                      uint32_t channel_id, uint64_t acked_sequence) {
  MutexLock lock(mutex_);
  acked_[Key(session_id, client_name, channel_id)] = acked_sequence;
}

uint64_t AckTable::acked(uint32_t session_id, const std::string& client_name,
                         uint32_t channel_id) const {
  MutexLock lock(mutex_);
  auto found = acked_.find(Key(session_id, client_name, channel_id));
  return found == acked_.end() ? 0 : found->second;
}

void AckTable::eraseSession(uint32_t session_id) {
  MutexLock lock(mutex_);
  auto it = acked_.lower_bound(Key(session_id, std::string(), 0));
  while (it != acked_.end() && std::get<0>(it->first) == session_id) {
    it = acked_.erase(it);
  }
}

}  // namespace kavo
