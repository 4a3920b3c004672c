#include "websocket/outbound_queue.h"

#include <boost/asio/post.hpp>

namespace kavo {

OutboundQueue::OutboundQueue(Executor loop, uint64_t max_buffered_bytes,
                             WriteFunction write,
                             std::function<void()> overflow)
    : loop_(std::move(loop)),
      max_buffered_bytes_(max_buffered_bytes),
      write_(std::move(write)),
      overflow_(std::move(overflow)) {}

void OutboundQueue::send(std::string bytes, Written written) {
  enum class Action { kRefuse, kOverflow, kPush, kHand, kHandAndPost };
  Action action = Action::kRefuse;
  {
    MutexLock lock(mutex_);
    if (refusing_) {
      action = Action::kRefuse;
    } else if (const uint64_t waiting = buffered_ - writing_bytes_;
               waiting > 0 && waiting + bytes.size() > max_buffered_bytes_) {
      // One message alone always fits (a delivery may be as large as the
      // answer budget); what waits behind the one being written counts
      // against the limit.
      refusing_ = true;
      action = Action::kOverflow;
    } else {
      buffered_ += bytes.size();
      // On the loop with nothing handed over before it, the message can go
      // straight to the queue without reordering.
      if (handed_.empty() && loop_.running_in_this_thread()) {
        action = Action::kPush;
      } else {
        handed_.push_back(Item{std::move(bytes), std::move(written)});
        action = drain_posted_ ? Action::kHand : Action::kHandAndPost;
        drain_posted_ = true;
      }
    }
  }
  switch (action) {
    case Action::kPush:
      return push(Item{std::move(bytes), std::move(written)});
    case Action::kHand:
      return;
    case Action::kHandAndPost:
      boost::asio::post(loop_, [self = shared_from_this()] { self->drain(); });
      return;
    case Action::kOverflow:
      boost::asio::post(loop_, [self = shared_from_this()] {
        if (self->overflow_) self->overflow_();
      });
      return refuse(std::move(written));
    case Action::kRefuse:
      return refuse(std::move(written));
  }
}

void OutboundQueue::drain() {
  std::vector<Item> handed;
  {
    MutexLock lock(mutex_);
    handed.swap(handed_);
    drain_posted_ = false;
  }
  for (Item& item : handed) push(std::move(item));
}

void OutboundQueue::push(Item item) {
  if (closed_) {
    {
      MutexLock lock(mutex_);
      buffered_ -= item.bytes.size();
    }
    if (item.written) item.written(false);
    return;
  }
  queue_.push_back(std::move(item));
  if (!writing_) writeNext();
}

void OutboundQueue::writeNext() {
  if (queue_.empty() || closed_) return;
  writing_ = true;
  front_in_flight_ = true;
  {
    MutexLock lock(mutex_);
    writing_bytes_ = queue_.front().bytes.size();
  }
  write_(queue_.front().bytes,
         [self = shared_from_this()](bool ok) { self->onWritten(ok); });
}

void OutboundQueue::onWritten(bool ok) {
  if (queue_.empty()) return;
  Item item = std::move(queue_.front());
  queue_.pop_front();
  front_in_flight_ = false;
  {
    MutexLock lock(mutex_);
    buffered_ -= item.bytes.size();
    writing_bytes_ = 0;
  }
  if (!ok) close();
  // Still writing while the completion runs: what it sends is queued
  // behind, not written at once beside the next write below.
  if (item.written) item.written(ok);
  writing_ = false;
  writeNext();
}

void OutboundQueue::close() {
  if (closed_) return;
  closed_ = true;
  {
    MutexLock lock(mutex_);
    refusing_ = true;
  }
  // The message being written, if any, is finished by its completion.
  std::deque<Item> dropped;
  if (front_in_flight_) {
    dropped.assign(std::make_move_iterator(queue_.begin() + 1),
                   std::make_move_iterator(queue_.end()));
    queue_.erase(queue_.begin() + 1, queue_.end());
  } else {
    dropped.swap(queue_);
  }
  drain();  // what was handed over meets closed_ and is refused
  for (Item& item : dropped) {
    {
      MutexLock lock(mutex_);
      buffered_ -= item.bytes.size();
    }
    if (item.written) item.written(false);
  }
}

void OutboundQueue::refuse(Written written) {
  if (!written) return;
  boost::asio::post(loop_, [written = std::move(written)] { written(false); });
}

uint64_t OutboundQueue::bufferedBytes() const {
  MutexLock lock(mutex_);
  return buffered_;
}

}  // namespace kavo
