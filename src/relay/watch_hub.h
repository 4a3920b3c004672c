#ifndef KAVO_RELAY_WATCH_HUB_H_
#define KAVO_RELAY_WATCH_HUB_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "relay/session_watcher.h"

namespace kavo {

// The tap on the publish path: hands every queued frame to the watchers of
// its session. With no watcher anywhere, `publish` costs one atomic load.
// One instance, owned by the forwarding service. Thread-safe.
class WatchHub {
 public:
  static constexpr size_t kDefaultWatcherCapacity = 1024;

  explicit WatchHub(size_t watcher_capacity = kDefaultWatcherCapacity);

  // Registers and returns a new watcher of `session_id`.
  std::shared_ptr<SessionWatcher> watch(uint32_t session_id,
                                        std::set<uint32_t> channel_ids);
  // Closes and forgets the watcher; nothing is offered to it afterwards.
  void unwatch(const std::shared_ptr<SessionWatcher>& watcher);

  // Offers a frame just queued on `channel_id` to the session's watchers.
  void publish(uint32_t session_id, uint32_t channel_id,
               const std::string& publisher,
               const std::shared_ptr<const std::string>& payload);

  // Watchers currently registered.
  size_t watcherCount() const { return watcher_count_.load(); }

 private:
  const size_t watcher_capacity_;

  // Guards watchers_. Held only to copy a session's watcher list; the
  // watchers are offered frames after it is released.
  mutable Mutex mutex_;
  std::map<uint32_t, std::vector<std::shared_ptr<SessionWatcher>>> watchers_
      ABSL_GUARDED_BY(mutex_);
  // Mirrors the number of watchers, read without the lock.
  std::atomic<size_t> watcher_count_{0};
};

}  // namespace kavo

#endif  // KAVO_RELAY_WATCH_HUB_H_
