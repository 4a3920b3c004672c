/*
 * Buffers one tap's frames between publishing threads and the call that reads them. A frame enters
 * through offer, which makes room by dropping old frames and then wakes the reader both through
 * the condition variable and through the listener; take removes it again, and next is take with a
 * wait in front. One mutex covers the queue, its byte total and the loss count. While an account
 * is present, it holds a charge equal to bytes_ whenever the mutex is free, so each path that
 * shrinks the queue has to settle with it.
 */
#include "relay/session_watcher.h"

#include <utility>

#include "common/clock.h"

namespace kavo {
namespace {

// The bookkeeping around a queued frame, beside its bytes and name.
constexpr uint64_t kEntryOverhead = 96;

}  // namespace

SessionWatcher::SessionWatcher(uint32_t session_id,
                               std::set<uint32_t> channel_ids,
                               uint64_t max_bytes,
                               std::shared_ptr<QueueByteAccount> account)
    : session_id_(session_id),
      channel_ids_(std::move(channel_ids)),
      max_bytes_(max_bytes),
      account_(std::move(account)) {}

SessionWatcher::~SessionWatcher() {
  // After close() bytes_ is 0, so a closed watcher returns nothing a second time.
  MutexLock lock(mutex_);
  if (account_ && bytes_ > 0) account_->release(bytes_);
}

uint64_t SessionWatcher::charge(const std::string& publisher,
                                const std::string& payload) {
  // A 1000-byte payload from a publisher with a 3-character name costs 1000 + 3 + 96 = 1099.
  return payload.size() + publisher.size() + kEntryOverhead;
}

bool SessionWatcher::wants(uint32_t channel_id) const {
  return channel_ids_.empty() || channel_ids_.count(channel_id) != 0;
}

void SessionWatcher::setReadyListener(std::function<void()> listener) {
  MutexLock lock(mutex_);
  listener_ = std::move(listener);
}

uint64_t SessionWatcher::dropOldestLocked() {
  // Needs a non-empty queue. The account is not touched here: the caller must spend or release the
  // returned charge.
  const uint64_t freed = entries_.front().charge;
  entries_.pop_front();
  bytes_ -= freed;
  ++lost_;
  return freed;
}

void SessionWatcher::offer(uint32_t channel_id, const std::string& publisher,
                           std::shared_ptr<const std::string> payload) {
  const uint64_t cost = charge(publisher, *payload);
  std::function<void()> listener;
  {
    MutexLock lock(mutex_);
    if (closed_) return;
    // A frame larger than the whole budget is refused before anything is dropped for it. Past this
    // check, an overfull total means that entries exist, so the loop below cannot run on an empty
    // queue.
    if (cost > max_bytes_) {
      ++lost_;
      return;
    }
    uint64_t freed = 0;
    while (bytes_ + cost > max_bytes_) freed += dropOldestLocked();
    // What the drops freed pays for the new frame first; the rest comes
    // from the server's account, making room from the oldest while it has
    // none.
    if (account_) {
      // Example: with a cost of 250 and 100 already freed, only 150 is asked for. Had 300 been
      // freed, nothing is asked for and the spare 50 goes back below.
      while (freed < cost && !account_->tryAdd(cost - freed)) {
        if (entries_.empty()) {
          // Nothing is left to drop, so the newcomer is the one lost and the charges of the
          // dropped frames are returned.
          account_->release(freed);
          ++lost_;
          return;
        }
        freed += dropOldestLocked();
      }
      if (freed > cost) account_->release(freed - cost);
    }
    entries_.push_back(Entry{
        Item{channel_id, publisher, std::move(payload), 0, wallClockMicros()},
        cost});
    bytes_ += cost;
    listener = listener_;
  }
  // Notified after the lock is released: the listener may call take(), which locks the same mutex.
  ready_.notifyOne();
  if (listener) listener();
}

std::optional<SessionWatcher::Item> SessionWatcher::take() {
  MutexLock lock(mutex_);
  if (closed_ || entries_.empty()) return std::nullopt;
  Entry entry = std::move(entries_.front());
  entries_.pop_front();
  bytes_ -= entry.charge;
  if (account_) account_->release(entry.charge);
  // The count includes frames that offer refused as well as those dropped from the queue.
  entry.item.lost_before = lost_;
  lost_ = 0;
  return std::move(entry.item);
}

std::optional<SessionWatcher::Item> SessionWatcher::next(
    std::chrono::milliseconds timeout) {
  // One fixed deadline, so wake-ups that find the queue empty do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    MutexLock lock(mutex_);
    while (!closed_ && entries_.empty()) {
      if (!ready_.waitUntil(mutex_, deadline)) break;
    }
  }
  // The lock was released in between, so another reader may have emptied the queue; take() checks
  // again and then returns nullopt.
  return take();
}

void SessionWatcher::close(bool session_gone) {
  std::function<void()> listener;
  {
    MutexLock lock(mutex_);
    // The first close decides session_gone_; a later one changes nothing and does not call the
    // listener again.
    if (closed_) return;
    closed_ = true;
    session_gone_ = session_gone;
    entries_.clear();
    if (account_ && bytes_ > 0) account_->release(bytes_);
    bytes_ = 0;
    listener = std::move(listener_);
  }
  ready_.notifyAll();
  if (listener) listener();
}

bool SessionWatcher::closed() const {
  MutexLock lock(mutex_);
  return closed_;
}

bool SessionWatcher::sessionGone() const {
  MutexLock lock(mutex_);
  return session_gone_;
}

}  // namespace kavo
