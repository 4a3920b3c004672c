#ifndef KAVO_WEBSOCKET_OUTBOUND_QUEUE_H_
#define KAVO_WEBSOCKET_OUTBOUND_QUEUE_H_

#include <absl/base/thread_annotations.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "websocket/message_output.h"

namespace kavo {

// The messages waiting to go out on one connection. `send` may be called
// from any thread (a frame published on another event loop arrives here);
// the messages are handed to the connection's own event loop, which writes
// them one at a time in the order they were sent. A send from the loop
// itself needs no hand-off; sends from other threads that come while a
// hand-off is pending ride on it.
//
// Bytes count against the limit from `send` until written, except those of
// the message being written: a connection that does not read fills it, and
// then the queue calls `overflow` once (on the loop) and refuses everything
// after. A message sent while nothing waits is taken whatever its size, so
// one large delivery does not close a connection that reads. Held by shared
// pointer by the connection; thread-safe.
class OutboundQueue : public MessageOutput,
                      public std::enable_shared_from_this<OutboundQueue> {
 public:
  using Executor = boost::asio::io_context::executor_type;
  // Starts writing one message on the loop; calls `done` on the loop once
  // the write completed (false: it failed). `bytes` stays valid until then.
  using WriteFunction =
      std::function<void(const std::string& bytes, MessageOutput::Written)>;

  OutboundQueue(Executor loop, uint64_t max_buffered_bytes, WriteFunction write,
                std::function<void()> overflow);

  void send(std::string bytes, Written written = nullptr) override;
  // Stops writing: what waits is dropped (its `written` told false) and
  // later sends are refused the same way. Runs on the loop.
  void close();

  uint64_t bufferedBytes() const;

 private:
  struct Item {
    std::string bytes;
    Written written;
  };

  // On the loop: takes what other threads handed over.
  void drain();
  // On the loop: queues `item` and starts writing when idle.
  void push(Item item);
  void writeNext();
  void onWritten(bool ok);
  // Tells `written` false, on the loop.
  void refuse(Written written);

  // Constant after construction.
  const Executor loop_;
  const uint64_t max_buffered_bytes_;
  const WriteFunction write_;
  const std::function<void()> overflow_;

  // Guards the hand-off from other threads. Held only to move items in
  // and out; nothing is written or called under it.
  mutable Mutex mutex_;
  std::vector<Item> handed_ ABSL_GUARDED_BY(mutex_);
  bool drain_posted_ ABSL_GUARDED_BY(mutex_) = false;
  uint64_t buffered_ ABSL_GUARDED_BY(mutex_) = 0;
  // The part of buffered_ that is being written now.
  uint64_t writing_bytes_ ABSL_GUARDED_BY(mutex_) = 0;
  // Set once, by the overflow or close: sends are refused from then on.
  bool refusing_ ABSL_GUARDED_BY(mutex_) = false;

  // Only touched on the loop.
  std::deque<Item> queue_;
  // A write has started and its completion has not finished running.
  bool writing_ = false;
  // queue_.front() is being written.
  bool front_in_flight_ = false;
  bool closed_ = false;
};

}  // namespace kavo

#endif  // KAVO_WEBSOCKET_OUTBOUND_QUEUE_H_
