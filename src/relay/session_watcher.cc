#include "relay/session_watcher.h"

#include <algorithm>
#include <utility>

namespace kavo {

SessionWatcher::SessionWatcher(uint32_t session_id,
                               std::set<uint32_t> channel_ids, size_t capacity)
    : session_id_(session_id),
      channel_ids_(std::move(channel_ids)),
      capacity_(std::max<size_t>(capacity, 1)) {}

bool SessionWatcher::wants(uint32_t channel_id) const {
  return channel_ids_.empty() || channel_ids_.count(channel_id) != 0;
}

void SessionWatcher::offer(uint32_t channel_id, const std::string& publisher,
                           std::shared_ptr<const std::string> payload) {
  {
    MutexLock lock(mutex_);
    if (closed_) return;
    if (items_.size() >= capacity_) {
      ++lost_;
      return;
    }
    items_.push_back(Item{channel_id, publisher, std::move(payload), lost_});
    lost_ = 0;
  }
  ready_.notifyOne();
}

std::optional<SessionWatcher::Item> SessionWatcher::next(
    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mutex_);
  while (!closed_ && items_.empty()) {
    if (!ready_.waitUntil(mutex_, deadline)) break;
  }
  if (closed_ || items_.empty()) return std::nullopt;
  Item item = std::move(items_.front());
  items_.pop_front();
  return item;
}

void SessionWatcher::close() {
  {
    MutexLock lock(mutex_);
    closed_ = true;
    items_.clear();
  }
  ready_.notifyAll();
}

}  // namespace kavo
