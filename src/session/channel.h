#ifndef KAVO_SESSION_CHANNEL_H_
#define KAVO_SESSION_CHANNEL_H_

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "kavomesh.pb.h"
#include "session/delivery_path.h"
#include "session/frame_listener.h"
#include "session/queue_byte_account.h"
#include "session/wait_histogram.h"

namespace kavo {

// Snapshot of a channel's occupancy, read in one locked step.
struct ChannelSummary {
  uint32_t channel_id = 0;
  uint32_t publisher_count = 0;
  uint32_t subscriber_count = 0;
  uint32_t queue_size = 0;
};

// One subscriber of a channel and the queued frames it has not taken yet
// (its own frames, which it never takes, are not counted).
struct SubscriberBacklog {
  std::string client_name;
  uint64_t backlog = 0;
  // How it took frames last (nothing before its first take), since when it
  // takes them that way and when it last took, in wall-clock microseconds.
  std::optional<DeliveryPath> path;
  int64_t receiving_since_us = 0;
  int64_t last_take_us = 0;
};

// Everything an operator sees of a channel, read in one locked step.
struct ChannelDetail {
  uint32_t channel_id = 0;
  ChannelType channel_type{};
  DataType data_type{};
  uint64_t queue_size = 0;
  // Totals since the channel was created.
  uint64_t frames_published = 0;
  uint64_t frames_delivered = 0;
  uint64_t frames_dropped = 0;                 // dropped by the capacity rule
  std::vector<std::string> publishers;         // ascending names
  std::vector<SubscriberBacklog> subscribers;  // ascending names
  // The frame count at which the queue drops its oldest frame.
  uint64_t capacity = 0;
  // Charges of the queued frames and the byte limit (UINT64_MAX: none).
  uint64_t queue_bytes = 0;
  uint64_t max_queue_bytes = 0;
  // How long the delivered frames waited, per DeliveryPath, since the
  // channel was created.
  std::array<WaitSnapshot, kDeliveryPathCount> waits{};
  // The queue holds its capacity in frames, or 90% of its byte limit: the
  // next frames push out the oldest.
  bool queueFull() const;
};

// A frame handed out by Channel::dequeue: who published it and its encoded
// DataFrame bytes (shared with the queue, never modified).
struct QueuedFrame {
  std::string publisher;
  std::shared_ptr<const std::string> payload;
};

// The byte limits of one channel. The defaults limit nothing.
struct ChannelLimits {
  // Drop-oldest keeps the queue's charges (see Channel::frameCharge) within
  // this, as it keeps the frame count within the capacity.
  uint64_t max_queue_bytes = UINT64_MAX;
  // A dequeue stops before the frame that would take the encoded size of
  // the frames it returns over this; a larger frame goes alone.
  uint64_t max_response_bytes = UINT64_MAX;
  // The server-wide account every queued frame is charged to; may be null.
  std::shared_ptr<QueueByteAccount> account;
  // The account of the channel's session, charged as well, so that one
  // session cannot take the whole server's budget; may be null.
  std::shared_ptr<QueueByteAccount> session_account;
};

// What Channel::enqueue did with a frame.
enum class EnqueueResult {
  kQueued,
  kNotPublisher,      // the client is not a registered publisher
  kFrameTooLarge,     // the frame alone passes max_queue_bytes
  kServerQueueFull,   // the server-wide account has no room for it
  kSessionQueueFull,  // the session's account has no room for it
};

// What Channel::offer did: the result, and what the caller does once it
// holds no lock: the refusal lines to print and the listeners to tell.
struct EnqueueOutcome {
  EnqueueResult result = EnqueueResult::kNotPublisher;
  // Frames queued after this one went in.
  uint64_t queue_size = 0;
  // For kNotPublisher: the two error lines naming the registered publishers.
  std::vector<std::string> refusal_lines;
  // For kQueued: the listeners to tell (null when there are none).
  std::shared_ptr<const std::vector<std::shared_ptr<FrameListener>>> listeners;

  // Tells every listener that a frame was queued. Call with no lock held.
  void notifyListeners() const;
};

// One numbered data stream inside a session: the clients allowed to publish,
// the clients that read, and one bounded queue of encoded frames shared by
// all subscribers. Each subscriber takes every frame it has not taken before,
// except its own; a full queue drops its oldest frame.
//
// A frame leaves the front of the queue once every subscriber that was
// registered when it was queued has taken or skipped it. A subscriber that
// registers later still receives the frames queued before it joined, but its
// takes do not count toward their removal.
//
// Every frame gets an index, one higher than the frame queued before it.
// Since a subscriber always walks the queue from the front and marks every
// frame it passes, the frames it has read are exactly those below its
// cursor, so a dequeue starts at the cursor and costs nothing for the frames
// the subscriber has already passed.
//
// Held by shared pointer (by its session and by any handler working on it).
// Thread-safe: every operation takes the channel's own mutex.
class Channel {
 public:
  static constexpr uint64_t kDefaultCapacity = 10000;
  // A monotonic clock in microseconds; frames are stamped with it when
  // queued and their wait measured with it when taken.
  using SteadyClock = int64_t (*)();

  // `clock` null: the process's steady clock (tests pass a fake).
  Channel(uint32_t channel_id, ChannelType channel_type, DataType data_type,
          uint64_t max_queue_size, ChannelLimits limits = {},
          SteadyClock clock = nullptr);
  // Gives the charges of the frames still queued back to the account.
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  uint32_t channelId() const { return channel_id_; }
  ChannelType channelType() const { return channel_type_; }
  DataType dataType() const { return data_type_; }

  // Registers `client_name` as publisher (idempotent) and prints the
  // confirmation line with the publisher total.
  void addPublisher(const std::string& client_name);
  // Registers `client_name` as subscriber (idempotent). Prints nothing.
  void addSubscriber(const std::string& client_name);

  // Appends `payload` from `publisher`, dropping the oldest frames while the
  // queue would hold more frames than its capacity or more bytes than
  // max_queue_bytes. Refuses, leaving every queued frame alone, when
  // `publisher` is not registered (printing the two error lines), when the
  // frame alone passes max_queue_bytes, or when the server-wide account
  // cannot take what the frame adds.
  EnqueueResult enqueue(const std::string& publisher, std::string payload);
  // The same with bytes the caller shares (e.g. with session watchers).
  EnqueueResult enqueue(const std::string& publisher,
                        std::shared_ptr<const std::string> payload);
  // The step of enqueue that changes the queue, and nothing else: it
  // writes no line and tells no listener, so that it may run under the
  // session registry's lock; the caller does both from the outcome after
  // releasing its locks.
  EnqueueOutcome offer(const std::string& publisher,
                       std::shared_ptr<const std::string> payload);

  // What a queued frame counts against the byte limits: its encoded size,
  // its publisher's name and a fixed amount for the bookkeeping around it.
  static uint64_t frameCharge(size_t publisher_bytes, size_t payload_bytes);
  // The bytes one frame adds to an answer that carries it: the encoded
  // frame with its field tag and length.
  static uint64_t frameWireBytes(size_t payload_bytes);

  // Whether `client_name` is a registered publisher. Publishers are never
  // removed, so a true answer stays true.
  bool isPublisher(const std::string& client_name) const;
  // Whether `client_name` is a registered subscriber; stays true likewise.
  bool isSubscriber(const std::string& client_name) const;

  // Listeners are told after every successful enqueue, outside the lock, in
  // no particular order. A listener may be told once more after its removal
  // (a notification already under way), never after it has been destroyed:
  // the channel holds it by shared pointer until then.
  void addListener(std::shared_ptr<FrameListener> listener);
  void removeListener(const FrameListener* listener);

  // Returns, oldest first, the queued frames that `subscriber` has not taken
  // yet and did not publish itself, at most `max_count` of them (0: no
  // limit) and no more than fit in max_response_bytes (the first frame
  // always goes, however large), marks them taken and drops fully taken
  // frames from the front. Frames left over stay for the next dequeue.
  // A client that is not a subscriber gets nothing.
  //
  // `path` says how the frames reach the subscriber: each frame's wait
  // since it was queued is counted in that path's histogram, and the
  // subscriber's receiving path (see ChannelDetail) follows it.
  std::vector<QueuedFrame> dequeue(const std::string& subscriber,
                                   uint32_t max_count,
                                   DeliveryPath path = DeliveryPath::kPoll);

  // Removes `client_name`'s subscription: the frames it has not taken stop
  // waiting for it, and those that waited for nobody else leave the queue.
  // Returns how many frames left the queue, or nullopt when it was not a
  // subscriber.
  std::optional<uint64_t> removeSubscriber(const std::string& client_name);

  uint64_t queueSize() const;
  // The charges of the queued frames.
  uint64_t queueBytes() const;
  ChannelSummary summary() const;
  ChannelDetail detail() const;

 private:
  // A frame in the queue; its index is front_index_ plus its position.
  struct Entry {
    std::string publisher;
    std::shared_ptr<const std::string> payload;
    uint64_t charge = 0;  // frameCharge of this frame
    // Takes still outstanding from the subscribers registered when the
    // frame was queued. Never below 0.
    int32_t pending_readers = 0;
    int64_t queued_at = 0;  // clock_ when the enqueue accepted it
  };

  // Where one subscriber stands in the queue.
  struct SubscriberState {
    // Index of the next frame to visit: every frame below it has been taken
    // or skipped by this subscriber.
    uint64_t next_index = 0;
    // Index the next queued frame had when the subscriber registered; frames
    // below it do not wait for this subscriber.
    uint64_t registered_at = 0;
    // Its dequeues so far: the path of the last one, when that path was
    // first used after another (or at the first take) and the last one's
    // time, on clock_. Meaningless while `taken` is false.
    bool taken = false;
    DeliveryPath path = DeliveryPath::kPoll;
    int64_t path_since = 0;
    int64_t last_take = 0;
  };

  uint64_t endIndex() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return front_index_ + queue_.size();
  }
  // Records a dequeue by the subscriber on `path` at `now`.
  static void noteTake(SubscriberState& state, DeliveryPath path, int64_t now);
  // Drops frames from the front while their outstanding takes are 0.
  void dropTakenFront() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Removes the front frame and returns its charge, which the caller gives
  // back to the account.
  uint64_t popFront() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Charges `bytes` to the session's account, then the server's; on a
  // refusal neither is charged and the result names the full one.
  EnqueueResult charge(uint64_t bytes);
  // Gives `bytes` back to both accounts.
  void release(uint64_t bytes);
  // Builds the registered-publishers error line.
  std::string registeredPublishersLine() const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Frames from the subscriber's cursor on that it will take.
  uint64_t backlogOf(const std::string& name,
                     const SubscriberState& state) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // Constant after construction.
  const uint32_t channel_id_;
  const ChannelType channel_type_;
  const DataType data_type_;
  const uint64_t max_queue_size_;
  const ChannelLimits limits_;
  const SteadyClock clock_;

  // Waits of the delivered frames per DeliveryPath. Recorded by dequeue
  // (which holds mutex_ anyway) and read by detail without the lock.
  std::array<WaitHistogram, kDeliveryPathCount> waits_;

  // Guards every member below. Taken alone by the channel's own operations,
  // or inside SessionManager::sessions_mutex (join registration,
  // getChannelInfo, snapshotSessions); the channel never takes another lock
  // while holding it.
  mutable Mutex mutex_;
  std::set<std::string> publishers_ ABSL_GUARDED_BY(mutex_);
  std::map<std::string, SubscriberState> subscribers_ ABSL_GUARDED_BY(mutex_);
  std::deque<Entry> queue_ ABSL_GUARDED_BY(mutex_);  // oldest at the front
  // Index of queue_.front().
  uint64_t front_index_ ABSL_GUARDED_BY(mutex_) = 0;
  // Sum of the queued frames' charges.
  uint64_t queued_bytes_ ABSL_GUARDED_BY(mutex_) = 0;
  // Frames handed out by dequeue.
  uint64_t frames_delivered_ ABSL_GUARDED_BY(mutex_) = 0;
  // Frames pushed out by a full queue.
  uint64_t frames_dropped_ ABSL_GUARDED_BY(mutex_) = 0;
  // Replaced, never changed in place, so that enqueue copies one pointer
  // under the lock and notifies from the copy after releasing it. Null
  // while there is no listener.
  std::shared_ptr<const std::vector<std::shared_ptr<FrameListener>>> listeners_
      ABSL_GUARDED_BY(mutex_);
};

}  // namespace kavo

#endif  // KAVO_SESSION_CHANNEL_H_
