/*
 * Fans published frames out to the taps of a session. watch adds a tap to the session's list,
 * publish copies that list under the lock and offers the frame outside it, and unwatch or
 * sessionRemoved takes taps out again. The atomic count changes only under the mutex together with
 * the lists, which lets publish skip the lock when no tap exists.
 */
#include "relay/watch_hub.h"

#include <algorithm>
#include <utility>

namespace kavo {

WatchHub::WatchHub(WatchLimits limits) : limits_(std::move(limits)) {}

std::shared_ptr<SessionWatcher> WatchHub::watch(
    uint32_t session_id, std::set<uint32_t> channel_ids) {
  auto watcher =
      std::make_shared<SessionWatcher>(session_id, std::move(channel_ids),
                                       limits_.max_tap_bytes, limits_.account);
  MutexLock lock(mutex_);
  // Creates an empty list for a session without taps; a refusal below erases it again, so no empty
  // list stays in the map.
  std::vector<std::shared_ptr<SessionWatcher>>& list = watchers_[session_id];
  if (list.size() >= limits_.max_per_session ||
      watcher_count_.load() >= limits_.max_total) {
    if (list.empty()) watchers_.erase(session_id);
    return nullptr;
  }
  list.push_back(watcher);
  ++watcher_count_;
  return watcher;
}

void WatchHub::sessionRemoved(uint32_t session_id) {
  std::vector<std::shared_ptr<SessionWatcher>> gone;
  {
    MutexLock lock(mutex_);
    auto found = watchers_.find(session_id);
    if (found == watchers_.end()) return;
    gone = std::move(found->second);
    // Counted off here for the whole list; a later unwatch of one of these finds no entry and does
    // not subtract again.
    watcher_count_ -= gone.size();
    watchers_.erase(found);
  }
  // Outside the lock: closing tells the call that reads the watcher.
  for (const auto& watcher : gone) watcher->close(/*session_gone=*/true);
}

void WatchHub::unwatch(const std::shared_ptr<SessionWatcher>& watcher) {
  // After sessionRemoved this close has no effect, so the watcher keeps its mark that the session
  // went.
  watcher->close();
  MutexLock lock(mutex_);
  auto found = watchers_.find(watcher->sessionId());
  if (found == watchers_.end()) return;
  auto& list = found->second;
  auto kept = std::remove(list.begin(), list.end(), watcher);
  if (kept == list.end()) return;
  list.erase(kept, list.end());
  --watcher_count_;
  if (list.empty()) watchers_.erase(found);
}

void WatchHub::publish(uint32_t session_id, uint32_t channel_id,
                       const std::string& publisher,
                       const std::shared_ptr<const std::string>& payload) {
  // A tap being registered at this very moment may miss this frame.
  if (watcher_count_.load(std::memory_order_relaxed) == 0) return;
  std::vector<std::shared_ptr<SessionWatcher>> targets;
  {
    MutexLock lock(mutex_);
    auto found = watchers_.find(session_id);
    if (found == watchers_.end()) return;
    // The copied pointers keep the watchers alive while frames are offered. One closed in the
    // meantime ignores the offer.
    targets = found->second;
  }
  for (const auto& watcher : targets) {
    if (watcher->wants(channel_id)) {
      watcher->offer(channel_id, publisher, payload);
    }
  }
}

}  // namespace kavo
