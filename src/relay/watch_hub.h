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

// What the taps of one server may hold. The defaults limit nothing but a
// tap's own queue.
struct WatchLimits {
  uint64_t max_tap_bytes = uint64_t{8} << 20;  // one tap's queue
  size_t max_per_session = SIZE_MAX;           // taps open on one session
  size_t max_total = SIZE_MAX;                 // taps open on the server
  // The server's queue account, charged by every tap's queue; may be null.
  std::shared_ptr<QueueByteAccount> account;
};

// The tap on the publish path: hands every queued frame to the watchers of
// its session. With no watcher anywhere, `publish` costs one atomic load.
// One instance, owned by the relay. Thread-safe.
class WatchHub {
 public:
  explicit WatchHub(WatchLimits limits = {});

  // Registers and returns a new watcher of `session_id`; null when the
  // session or the server already has as many taps as the limits allow.
  std::shared_ptr<SessionWatcher> watch(uint32_t session_id,
                                        std::set<uint32_t> channel_ids);
  // Closes every watcher of a session that was removed, marked so.
  void sessionRemoved(uint32_t session_id);
  const WatchLimits& limits() const { return limits_; }
  // Closes and forgets the watcher; nothing is offered to it afterwards.
  void unwatch(const std::shared_ptr<SessionWatcher>& watcher);

  // Offers a frame just queued on `channel_id` to the session's watchers.
  void publish(uint32_t session_id, uint32_t channel_id,
               const std::string& publisher,
               const std::shared_ptr<const std::string>& payload);

  // Watchers currently registered.
  size_t watcherCount() const { return watcher_count_.load(); }

 private:
  const WatchLimits limits_;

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
