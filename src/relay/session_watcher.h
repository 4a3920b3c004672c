#ifndef KAVO_RELAY_SESSION_WATCHER_H_
#define KAVO_RELAY_SESSION_WATCHER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/cond_var.h"
#include "common/mutex.h"
#include "session/queue_byte_account.h"

namespace kavo {

// One tap on a session's frames: a queue between the threads that publish
// (offer) and the one call that streams them out (take). Publishers never
// wait for the reader. The queue is bounded in bytes, and what it holds is
// also charged to the server's queue account, so a tap that nobody reads
// holds no more than its budget: when either is full the oldest frames go,
// and the next frame taken carries the number lost before it. Shared
// between WatchHub and the streaming call. Thread-safe.
class SessionWatcher {
 public:
  struct Item {
    uint32_t channel_id = 0;
    std::string publisher;
    std::shared_ptr<const std::string> payload;  // encoded DataFrame
    uint64_t lost_before = 0;    // frames lost since the previous item taken
    int64_t received_at_us = 0;  // wall clock when it was offered
  };

  // `channel_ids` empty: every channel of the session. `account` may be
  // null.
  SessionWatcher(uint32_t session_id, std::set<uint32_t> channel_ids,
                 uint64_t max_bytes,
                 std::shared_ptr<QueueByteAccount> account = nullptr);
  // Gives what is still queued back to the account.
  ~SessionWatcher();

  uint32_t sessionId() const { return session_id_; }
  bool wants(uint32_t channel_id) const;

  // Called, with no lock held, after a frame has been queued and once when
  // the watcher closes; must return quickly. Set before the first offer.
  void setReadyListener(std::function<void()> listener);

  // Queues the frame, dropping the oldest ones to make room.
  void offer(uint32_t channel_id, const std::string& publisher,
             std::shared_ptr<const std::string> payload);
  // The oldest queued item, without waiting; nullopt when there is none.
  std::optional<Item> take();
  // The oldest queued item; waits up to `timeout` for one. nullopt on
  // timeout or once closed.
  std::optional<Item> next(std::chrono::milliseconds timeout);
  // Drops what is queued and wakes the reader; nothing is queued or
  // returned any more. `session_gone` records that the session was removed.
  void close(bool session_gone = false);
  bool closed() const;
  bool sessionGone() const;

  // What a frame costs against the budgets.
  static uint64_t charge(const std::string& publisher,
                         const std::string& payload);

 private:
  struct Entry {
    Item item;
    uint64_t charge = 0;
  };

  // Drops the oldest entry, counting it lost; returns its charge.
  uint64_t dropOldestLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // Constant after construction.
  const uint32_t session_id_;
  const std::set<uint32_t> channel_ids_;
  const uint64_t max_bytes_;
  const std::shared_ptr<QueueByteAccount> account_;

  // Guards every member below; never held while another lock is taken or
  // the listener runs.
  mutable Mutex mutex_;
  CondVar ready_;
  std::function<void()> listener_ ABSL_GUARDED_BY(mutex_);
  std::deque<Entry> entries_ ABSL_GUARDED_BY(mutex_);
  uint64_t bytes_ ABSL_GUARDED_BY(mutex_) = 0;
  // Lost since the last item taken.
  uint64_t lost_ ABSL_GUARDED_BY(mutex_) = 0;
  bool closed_ ABSL_GUARDED_BY(mutex_) = false;
  bool session_gone_ ABSL_GUARDED_BY(mutex_) = false;
};

}  // namespace kavo

#endif  // KAVO_RELAY_SESSION_WATCHER_H_
