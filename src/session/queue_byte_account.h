#ifndef KAVO_SESSION_QUEUE_BYTE_ACCOUNT_H_
#define KAVO_SESSION_QUEUE_BYTE_ACCOUNT_H_

#include <atomic>
#include <cstdint>

namespace kavo {

// The server-wide account of bytes held in channel queues, with its limit.
// A channel adds a frame's charge before queueing it and gives it back when
// the frame leaves the queue, so the total never passes the limit. Shared by
// every channel of the server (through shared pointers, so that a channel
// outliving its session still has it). Thread-safe and lock-free.
class QueueByteAccount {
 public:
  explicit QueueByteAccount(uint64_t limit) : limit_(limit) {}
  QueueByteAccount(const QueueByteAccount&) = delete;
  QueueByteAccount& operator=(const QueueByteAccount&) = delete;

  // Adds `bytes` unless the total would pass the limit; returns whether it
  // did.
  bool tryAdd(uint64_t bytes);
  // Gives back bytes added earlier.
  void release(uint64_t bytes) {
    used_.fetch_sub(bytes, std::memory_order_relaxed);
  }

  uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  uint64_t limit() const { return limit_; }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

}  // namespace kavo

#endif  // KAVO_SESSION_QUEUE_BYTE_ACCOUNT_H_
