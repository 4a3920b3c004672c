/*
 * A bounded queue between threads that offer payloads and one that waits for them. Offering never
 * waits for room: when the queue is full the new item is dropped and counted.
 */
#include "service/session_watcher.h"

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
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    if (items_.size() >= capacity_) {
      ++lost_;
      return;
    }
    // The item carries the number dropped just before it: if three offers meet a full queue and
    // next() then frees a place, the following item is queued with 3 and the count restarts at 0.
    items_.push_back(Item{channel_id, publisher, std::move(payload), lost_});
    lost_ = 0;
  }
  ready_.notify_one();
}

std::optional<SessionWatcher::Item> SessionWatcher::next(
    std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
  // A timeout and a closed watcher both give nullopt.
  if (closed_ || items_.empty()) return std::nullopt;
  Item item = std::move(items_.front());
  items_.pop_front();
  return item;
}

void SessionWatcher::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    items_.clear();
  }
  ready_.notify_all();
}

}  // namespace kavo
