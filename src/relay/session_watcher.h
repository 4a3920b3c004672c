#ifndef KAVO_RELAY_SESSION_WATCHER_H_
#define KAVO_RELAY_SESSION_WATCHER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/cond_var.h"
#include "common/mutex.h"

namespace kavo {

// One watcher of a session's frames: a bounded queue between the threads
// that publish (offer) and the one call that streams them out (next).
// Publishers never wait for the reader: when the queue is full the offered
// frame is lost, and the next frame that gets in carries the number lost
// before it. Shared between WatchHub and the streaming call. Thread-safe.
class SessionWatcher {
 public:
  struct Item {
    uint32_t channel_id = 0;
    std::string publisher;
    std::shared_ptr<const std::string> payload;  // encoded DataFrame
    uint64_t lost_before = 0;  // frames lost since the previous item
  };

  // `channel_ids` empty: every channel of the session. `capacity` at least 1.
  SessionWatcher(uint32_t session_id, std::set<uint32_t> channel_ids,
                 size_t capacity);

  uint32_t sessionId() const { return session_id_; }
  bool wants(uint32_t channel_id) const;

  // Queues the frame, or counts it lost when the queue is full.
  void offer(uint32_t channel_id, const std::string& publisher,
             std::shared_ptr<const std::string> payload);
  // The oldest queued item; waits up to `timeout` for one. nullopt on
  // timeout or once closed.
  std::optional<Item> next(std::chrono::milliseconds timeout);
  // Wakes the reader; nothing is queued or returned any more.
  void close();

 private:
  // Constant after construction.
  const uint32_t session_id_;
  const std::set<uint32_t> channel_ids_;
  const size_t capacity_;

  // Guards every member below; never held while another lock is taken.
  Mutex mutex_;
  CondVar ready_;
  std::deque<Item> items_ ABSL_GUARDED_BY(mutex_);
  // Lost since the last item queued.
  uint64_t lost_ ABSL_GUARDED_BY(mutex_) = 0;
  bool closed_ ABSL_GUARDED_BY(mutex_) = false;
};

}  // namespace kavo

#endif  // KAVO_RELAY_SESSION_WATCHER_H_
