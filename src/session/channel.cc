/*
 * Queues frames from registered publishers and hands them to each subscriber through that
 * subscriber's own cursor. Frames have running indexes: front_index_ belongs to queue_.front(),
 * and an index stays valid while frames leave the front. A frame counts the subscribers still due
 * to read it and leaves once that count is 0 and it is at the front, or earlier when offer() needs
 * room. Its byte charge is held in queued_bytes_ and in the optional session and server accounts,
 * which must move together. mutex_ guards this state; console errors and listener calls wait until
 * it is released.
 */
#include "session/channel.h"

#include <algorithm>
#include <utility>

#include "common/clock.h"
#include "common/console.h"
#include "common/text_escape.h"

namespace kavo {

namespace {

// Entry, shared payload and reader bookkeeping around one queued frame.
constexpr uint64_t kFrameBookkeepingBytes = 64;

// A varint carries 7 bits per byte: 127 takes 1 byte, 300 takes 2, 16384 takes 3.
uint64_t varintBytes(uint64_t value) {
  uint64_t bytes = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++bytes;
  }
  return bytes;
}

}  // namespace

bool ChannelDetail::queueFull() const {
  // A capacity of 0 skips the frame count test.
  if (capacity > 0 && queue_size >= capacity) return true;
  // Counts as full from 90% of the byte limit: with a limit of 1000, 899 bytes are not full and
  // 900 are. UINT64_MAX stands for no byte limit.
  return max_queue_bytes != UINT64_MAX &&
         static_cast<double>(queue_bytes) >=
             0.9 * static_cast<double>(max_queue_bytes);
}

Channel::Channel(uint32_t channel_id, ChannelType channel_type,
                 DataType data_type, uint64_t max_queue_size,
                 ChannelLimits limits, SteadyClock clock)
    : channel_id_(channel_id),
      channel_type_(channel_type),
      data_type_(data_type),
      max_queue_size_(max_queue_size),
      limits_(std::move(limits)),
      clock_(clock != nullptr ? clock : &steadyClockMicros) {}

// Frames still queued hold bytes in the shared accounts, which would otherwise stay used up after
// the channel is gone.
Channel::~Channel() { release(queued_bytes_); }

EnqueueResult Channel::charge(uint64_t bytes) {
  if (limits_.session_account && !limits_.session_account->tryAdd(bytes)) {
    return EnqueueResult::kSessionQueueFull;
  }
  if (limits_.account && !limits_.account->tryAdd(bytes)) {
    // Takes back the session's share, so a refusal leaves both accounts as they were.
    if (limits_.session_account) limits_.session_account->release(bytes);
    return EnqueueResult::kServerQueueFull;
  }
  return EnqueueResult::kQueued;
}

void Channel::release(uint64_t bytes) {
  if (bytes == 0) return;
  if (limits_.account) limits_.account->release(bytes);
  if (limits_.session_account) limits_.session_account->release(bytes);
}

// What a frame costs against the queue limits: a 6-byte publisher name and a 1000-byte payload are
// charged 1070. The same figure must be released later, so the entry stores it.
uint64_t Channel::frameCharge(size_t publisher_bytes, size_t payload_bytes) {
  return uint64_t{publisher_bytes} + payload_bytes + kFrameBookkeepingBytes;
}

// Size of the payload as a length-delimited field: one key byte, the length, then the data. 300
// bytes give 1 + 2 + 300 = 303. The publisher name is not included.
uint64_t Channel::frameWireBytes(size_t payload_bytes) {
  return 1 + varintBytes(payload_bytes) + payload_bytes;
}

void Channel::addPublisher(const std::string& client_name) {
  MutexLock lock(mutex_);
  publishers_.insert(client_name);
  // The confirmation is written under the lock so that its total matches
  // the registration it reports.
  Console::out("[✅ AddPublisher] Channel " + std::to_string(channel_id_) +
               ": Added publisher '" + escapeControl(client_name) +
               "' (total publishers: " + std::to_string(publishers_.size()) +
               ")");
}

// The cursor of a new subscriber starts at 0, so it can also read frames queued before it came,
// while registered_at remembers that those frames never counted it as a reader.
void Channel::addSubscriber(const std::string& client_name) {
  MutexLock lock(mutex_);
  // emplace keeps the state of a subscriber that registers again.
  subscribers_.emplace(client_name, SubscriberState{0, endIndex()});
}

EnqueueResult Channel::enqueue(const std::string& publisher,
                               std::string payload) {
  // Allocated before the lock: the queue only moves the pointer.
  return enqueue(publisher,
                 std::make_shared<const std::string>(std::move(payload)));
}

EnqueueResult Channel::enqueue(const std::string& publisher,
                               std::shared_ptr<const std::string> shared) {
  const EnqueueOutcome outcome = offer(publisher, std::move(shared));
  for (const std::string& line : outcome.refusal_lines) Console::err(line);
  outcome.notifyListeners();
  return outcome.result;
}

void EnqueueOutcome::notifyListeners() const {
  // A listener dequeues from the channel, so no lock may be held here.
  if (!listeners) return;
  // The list is the snapshot offer() took, so a listener removed in the meantime may still be
  // called once; the snapshot keeps it alive.
  for (const auto& listener : *listeners) listener->onFrameQueued();
}

// Does the queueing under the lock and leaves output and notification to the caller. Each refusal
// returns before the queue is touched.
EnqueueOutcome Channel::offer(const std::string& publisher,
                              std::shared_ptr<const std::string> shared) {
  const uint64_t charge = frameCharge(publisher.size(), shared->size());
  EnqueueOutcome outcome;
  MutexLock lock(mutex_);
  if (publishers_.count(publisher) == 0) {
    // Both lines are built under the lock so that the list matches the
    // refusal; the caller writes them.
    outcome.refusal_lines = {"[❌ Enqueue ERROR] Channel " +
                                 std::to_string(channel_id_) + ": publisher '" +
                                 escapeControl(publisher) + "' not registered!",
                             registeredPublishersLine()};
    return outcome;
  }
  // Such a frame would not fit even in an empty queue. The test also keeps max_queue_bytes -
  // charge below from wrapping.
  if (charge > limits_.max_queue_bytes) {
    outcome.result = EnqueueResult::kFrameTooLarge;
    return outcome;
  }
  // The oldest frames that drop-oldest pushes out to make room, counted
  // first so that a refusal below leaves them queued.
  size_t drop = 0;
  uint64_t dropped = 0;
  // With a limit of 1000 bytes, frames of 300, 400 and 200 queued and a new one of 250, at most
  // 750 may remain: dropping the first leaves 600, so drop is 1 and dropped is 300.
  while (drop < queue_.size() &&
         (queue_.size() - drop >= max_queue_size_ ||
          queued_bytes_ - dropped > limits_.max_queue_bytes - charge)) {
    dropped += queue_[drop].charge;
    ++drop;
  }
  // Only the growth is charged, so a frame that replaces a larger one gets in even when an account
  // is full. This must precede popFront(), since the accounts can still refuse.
  if (charge > dropped) {
    outcome.result = this->charge(charge - dropped);
    if (outcome.result != EnqueueResult::kQueued) return outcome;
  }
  for (size_t i = 0; i < drop; ++i) popFront();
  frames_dropped_ += drop;
  // popFront() lowers queued_bytes_ but not the accounts; the surplus goes back here, 300 - 250 =
  // 50 in the example above.
  if (dropped > charge) release(dropped - charge);
  // The reader count is fixed now and includes the publisher if it also subscribes; dequeue()
  // counts its own frames off without returning them. Without subscribers it is 0, yet the frame
  // stays queued, as nothing here calls dropTakenFront().
  queue_.push_back(Entry{publisher, std::move(shared), charge,
                         static_cast<int32_t>(subscribers_.size()), clock_()});
  queued_bytes_ += charge;
  outcome.result = EnqueueResult::kQueued;
  outcome.queue_size = queue_.size();
  outcome.listeners = listeners_;
  return outcome;
}

void Channel::addListener(std::shared_ptr<FrameListener> listener) {
  MutexLock lock(mutex_);
  // Builds a new list instead of changing the current one, because snapshots handed out by offer()
  // are read without the lock.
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
  // With no listener left, listeners_ stays null, which lets notifyListeners() return at once.
  if (!next->empty()) listeners_ = std::move(next);
}

// Walks from the subscriber's cursor, sharing payloads rather than copying them, until a count or
// byte limit or the end of the queue stops it. An unregistered subscriber gets an empty result.
std::vector<QueuedFrame> Channel::dequeue(const std::string& subscriber,
                                          uint32_t max_count,
                                          DeliveryPath path) {
  std::vector<QueuedFrame> result;
  MutexLock lock(mutex_);
  auto found = subscribers_.find(subscriber);
  if (found == subscribers_.end()) return result;
  SubscriberState& state = found->second;
  const int64_t now = clock_();
  // Noted even when no frame turns out to be waiting.
  noteTake(state, path, now);
  WaitHistogram& waits = waits_[static_cast<size_t>(path)];

  // max_count - 1 wraps for 0, which therefore means no limit.
  const uint32_t last_allowed = max_count - 1u;
  // The cursor may lag behind frames that offer() has dropped; those are skipped.
  uint64_t index = std::max(state.next_index, front_index_);
  uint32_t returned = 0;
  uint64_t response_bytes = 0;
  while (index < endIndex()) {
    Entry& entry = queue_[index - front_index_];
    const bool own = entry.publisher == subscriber;
    uint64_t wire_bytes = 0;
    if (!own) {
      wire_bytes = frameWireBytes(entry.payload->size());
      // Stops before the frame, which stays untaken for the next dequeue.
      if (returned > 0 &&
          response_bytes + wire_bytes > limits_.max_response_bytes) {
        break;
      }
    }
    // Earlier frames were queued without counting this subscriber, so their count must not be
    // lowered.
    if (index >= state.registered_at) --entry.pending_readers;
    if (!own) {
      result.push_back(QueuedFrame{entry.publisher, entry.payload});
      waits.record(now - entry.queued_at);
      ++returned;
      response_bytes += wire_bytes;
    }
    ++index;
    // For max_count 2, last_allowed is 1 and the loop stops after the second returned frame. The
    // subscriber's own frames do not use up the count.
    if (last_allowed < returned) break;
  }
  state.next_index = std::max(state.next_index, index);
  frames_delivered_ += returned;
  // Runs after the cursor has moved, as the frames just read may have lost their last reader.
  dropTakenFront();
  return result;
}

void Channel::noteTake(SubscriberState& state, DeliveryPath path, int64_t now) {
  // path_since restarts only when the path changes, so it marks the start of the current unbroken
  // use of one path.
  if (!state.taken || state.path != path) {
    state.taken = true;
    state.path = path;
    state.path_since = now;
  }
  state.last_take = now;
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

uint64_t Channel::queueBytes() const {
  MutexLock lock(mutex_);
  return queued_bytes_;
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

// Counts the subscriber off the frames it has not read, so they do not wait for a reader that is
// gone. Returns how many frames left the queue as a result, or nullopt if the name was not
// registered.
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
  // With cursor 4, registration at 2, front 5 and end 8, frames 5, 6 and 7 are counted off.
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
  // Held throughout, so that the counters, backlogs and names describe the same moment.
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
  detail.capacity = max_queue_size_;
  detail.queue_bytes = queued_bytes_;
  detail.max_queue_bytes = limits_.max_queue_bytes;
  // Times on clock_ become wall-clock times by their distance from now.
  const int64_t wall_offset = wallClockMicros() - clock_();
  for (const auto& [name, state] : subscribers_) {
    SubscriberBacklog subscriber;
    subscriber.client_name = name;
    subscriber.backlog = backlogOf(name, state);
    // A subscriber that has not dequeued yet has no path or times to report.
    if (state.taken) {
      subscriber.path = state.path;
      subscriber.receiving_since_us = state.path_since + wall_offset;
      subscriber.last_take_us = state.last_take + wall_offset;
    }
    detail.subscribers.push_back(std::move(subscriber));
  }
  for (size_t i = 0; i < waits_.size(); ++i) {
    detail.waits[i] = waits_[i].snapshot();
  }
  return detail;
}

uint64_t Channel::backlogOf(const std::string& name,
                            const SubscriberState& state) const {
  // The cursor never passes endIndex(), so the subtraction below cannot wrap. With front 10,
  // cursor 12 and end 15 the backlog is 3, or 2 if one of those frames is the subscriber's own.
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
  uint64_t released = 0;
  // Stops at the first frame still awaited, so read frames behind it stay queued and charged:
  // reader counts 0, 0, 1, 0 drop two frames.
  while (!queue_.empty() && queue_.front().pending_readers == 0) {
    released += popFront();
  }
  release(released);
}

// Needs a non-empty queue and mutex_ held. The caller settles the returned charge with the
// accounts, because offer() sets it against the new frame.
uint64_t Channel::popFront() {
  const uint64_t charge = queue_.front().charge;
  queue_.pop_front();
  ++front_index_;
  queued_bytes_ -= charge;
  return charge;
}

// Reads publishers_ without locking; offer() calls it with mutex_ already held.
std::string Channel::registeredPublishersLine() const {
  std::string line = "[🔍 DEBUG] Registered publishers (" +
                     std::to_string(publishers_.size()) + "): ";
  for (const std::string& name : publishers_) {
    line += "'" + escapeControl(name) + "' ";
  }
  return line;
}

}  // namespace kavo
