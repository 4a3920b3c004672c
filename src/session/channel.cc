#include "session/channel.h"

#include <algorithm>
#include <utility>

#include "common/console.h"

namespace kavo {

Channel::Channel(uint32_t channel_id, ChannelType channel_type,
                 DataType data_type, uint64_t max_queue_size)
    : channel_id_(channel_id),
      channel_type_(channel_type),
      data_type_(data_type),
      max_queue_size_(max_queue_size) {}

void Channel::addPublisher(const std::string& client_name) {
  MutexLock lock(mutex_);
  publishers_.insert(client_name);
  // The confirmation is written under the lock so that its total matches
  // the registration it reports.
  Console::out("[✅ AddPublisher] Channel " + std::to_string(channel_id_) +
               ": Added publisher '" + client_name + "' (total publishers: " +
               std::to_string(publishers_.size()) + ")");
}

void Channel::addSubscriber(const std::string& client_name) {
  MutexLock lock(mutex_);
  // emplace keeps the state of a subscriber that registers again.
  subscribers_.emplace(client_name, SubscriberState{0, endIndex()});
}

bool Channel::enqueue(const std::string& publisher, std::string payload) {
  // Allocated before the lock: the queue only moves the pointer.
  return enqueue(publisher,
                 std::make_shared<const std::string>(std::move(payload)));
}

bool Channel::enqueue(const std::string& publisher,
                      std::shared_ptr<const std::string> shared) {
  std::shared_ptr<const std::vector<std::shared_ptr<FrameListener>>> listeners;
  {
    MutexLock lock(mutex_);
    if (publishers_.count(publisher) == 0) {
      // Both lines are written under the lock so that the list matches the
      // refusal.
      Console::err("[❌ Enqueue ERROR] Channel " + std::to_string(channel_id_) +
                   ": publisher '" + publisher + "' not registered!");
      Console::err(registeredPublishersLine());
      return false;
    }
    if (!queue_.empty() && queue_.size() >= max_queue_size_) {
      queue_.pop_front();
      ++front_index_;
      ++frames_dropped_;
    }
    queue_.push_back(Entry{publisher, std::move(shared),
                           static_cast<int32_t>(subscribers_.size())});
    listeners = listeners_;
  }
  // Outside the lock: a listener dequeues from this channel.
  if (listeners) {
    for (const auto& listener : *listeners) listener->onFrameQueued();
  }
  return true;
}

void Channel::addListener(std::shared_ptr<FrameListener> listener) {
  MutexLock lock(mutex_);
  auto next =
      listeners_
          ? std::make_shared<std::vector<std::shared_ptr<FrameListener>>>(
                *listeners_)
          : std::make_shared<std::vector<std::shared_ptr<FrameListener>>>();
  next->push_back(std::move(listener));
  listeners_ = std::move(next);
}

void Channel::removeListener(const FrameListener* listener) {
  // The removed listener is released after the lock, in case this was the
  // last reference to it.
  std::shared_ptr<const std::vector<std::shared_ptr<FrameListener>>> previous;
  MutexLock lock(mutex_);
  if (!listeners_) return;
  auto next = std::make_shared<std::vector<std::shared_ptr<FrameListener>>>();
  for (const auto& kept : *listeners_) {
    if (kept.get() != listener) next->push_back(kept);
  }
  previous = std::move(listeners_);
  if (!next->empty()) listeners_ = std::move(next);
}

std::vector<QueuedFrame> Channel::dequeue(const std::string& subscriber,
                                          uint32_t max_count) {
  std::vector<QueuedFrame> result;
  MutexLock lock(mutex_);
  auto found = subscribers_.find(subscriber);
  if (found == subscribers_.end()) return result;
  SubscriberState& state = found->second;

  // max_count - 1 wraps for 0, which therefore means no limit.
  const uint32_t last_allowed = max_count - 1u;
  uint64_t index = std::max(state.next_index, front_index_);
  uint32_t returned = 0;
  while (index < endIndex()) {
    Entry& entry = queue_[index - front_index_];
    if (index >= state.registered_at) --entry.pending_readers;
    if (entry.publisher != subscriber) {
      result.push_back(QueuedFrame{entry.publisher, entry.payload});
      ++returned;
    }
    ++index;
    if (last_allowed < returned) break;
  }
  state.next_index = std::max(state.next_index, index);
  frames_delivered_ += returned;
  dropTakenFront();
  return result;
}

bool Channel::isPublisher(const std::string& client_name) const {
  MutexLock lock(mutex_);
  return publishers_.count(client_name) != 0;
}

bool Channel::isSubscriber(const std::string& client_name) const {
  MutexLock lock(mutex_);
  return subscribers_.count(client_name) != 0;
}

uint64_t Channel::queueSize() const {
  MutexLock lock(mutex_);
  return queue_.size();
}

ChannelSummary Channel::summary() const {
  MutexLock lock(mutex_);
  ChannelSummary summary;
  summary.channel_id = channel_id_;
  summary.publisher_count = static_cast<uint32_t>(publishers_.size());
  summary.subscriber_count = static_cast<uint32_t>(subscribers_.size());
  summary.queue_size = static_cast<uint32_t>(queue_.size());
  return summary;
}

std::optional<uint64_t> Channel::removeSubscriber(
    const std::string& client_name) {
  MutexLock lock(mutex_);
  auto found = subscribers_.find(client_name);
  if (found == subscribers_.end()) return std::nullopt;
  const SubscriberState& state = found->second;
  // Frames below the cursor were already counted off; frames queued before
  // the registration never waited for this subscriber.
  const uint64_t from =
      std::max({state.next_index, state.registered_at, front_index_});
  for (uint64_t index = from; index < endIndex(); ++index) {
    Entry& entry = queue_[index - front_index_];
    if (entry.pending_readers > 0) --entry.pending_readers;
  }
  subscribers_.erase(found);
  const uint64_t before = queue_.size();
  dropTakenFront();
  return before - queue_.size();
}

ChannelDetail Channel::detail() const {
  MutexLock lock(mutex_);
  ChannelDetail detail;
  detail.channel_id = channel_id_;
  detail.channel_type = channel_type_;
  detail.data_type = data_type_;
  detail.queue_size = queue_.size();
  // Every frame ever queued has an index below endIndex().
  detail.frames_published = endIndex();
  detail.frames_delivered = frames_delivered_;
  detail.frames_dropped = frames_dropped_;
  detail.publishers.assign(publishers_.begin(), publishers_.end());
  for (const auto& [name, state] : subscribers_) {
    detail.subscribers.push_back(
        SubscriberBacklog{name, backlogOf(name, state)});
  }
  return detail;
}

uint64_t Channel::backlogOf(const std::string& name,
                            const SubscriberState& state) const {
  const uint64_t from = std::max(state.next_index, front_index_);
  // Only a subscriber that also publishes here skips frames: count those
  // it will take; for everyone else every frame from the cursor on counts.
  if (publishers_.count(name) == 0) return endIndex() - from;
  uint64_t backlog = 0;
  for (uint64_t index = from; index < endIndex(); ++index) {
    if (queue_[index - front_index_].publisher != name) ++backlog;
  }
  return backlog;
}

void Channel::dropTakenFront() {
  while (!queue_.empty() && queue_.front().pending_readers == 0) {
    queue_.pop_front();
    ++front_index_;
  }
}

std::string Channel::registeredPublishersLine() const {
  std::string line = "[🔍 DEBUG] Registered publishers (" +
                     std::to_string(publishers_.size()) + "): ";
  for (const std::string& name : publishers_) line += "'" + name + "' ";
  return line;
}

}  // namespace kavo
