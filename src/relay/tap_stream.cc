#include "relay/tap_stream.h"

#include <utility>

namespace kavo {

TapStream::TapStream(std::shared_ptr<SessionWatcher> watcher, TapSink& sink)
    : watcher_(std::move(watcher)), sink_(sink) {}

void TapStream::start() {
  std::weak_ptr<TapStream> self = shared_from_this();
  watcher_->setReadyListener([self] {
    if (std::shared_ptr<TapStream> stream = self.lock()) stream->onReady();
  });
  // Listening before the first look, so no frame queued in between is
  // missed.
  onReady();
}

void TapStream::onReady() {
  MutexLock lock(mutex_);
  pumpLocked();
}

void TapStream::pumpLocked() {
  if (ended_ || writing_) return;
  std::optional<SessionWatcher::Item> item = watcher_->take();
  if (!item) {
    // A session removed while watched ends the tap with OK.
    if (watcher_->sessionGone()) {
      ended_ = true;
      finish_status_ = absl::OkStatus();
      finishIfDueLocked();
    }
    return;
  }
  message_.Clear();
  message_.set_channel_id(item->channel_id);
  message_.set_publisher(item->publisher);
  message_.set_frame(*item->payload);
  message_.set_frames_lost(item->lost_before);
  message_.set_received_at_us(item->received_at_us);
  writing_ = true;
  ++frames_written_;
  sink_.startWrite(message_);
}

void TapStream::onWriteDone(bool ok) {
  MutexLock lock(mutex_);
  writing_ = false;
  if (!ok) {
    ended_ = true;
    finish_status_.reset();
    return;
  }
  if (ended_) {
    finishIfDueLocked();
    return;
  }
  pumpLocked();
}

bool TapStream::end(std::optional<absl::Status> status) {
  MutexLock lock(mutex_);
  if (ended_) {
    // The call has gone since an end with a status: nothing more may be
    // written to it.
    if (!status) finish_status_.reset();
    return false;
  }
  ended_ = true;
  finish_status_ = std::move(status);
  if (!writing_) finishIfDueLocked();
  return true;
}

void TapStream::finishIfDueLocked() {
  if (!finish_status_ || finished_ || writing_) return;
  finished_ = true;
  sink_.finish(*finish_status_);
}

uint64_t TapStream::framesWritten() const {
  MutexLock lock(mutex_);
  return frames_written_;
}

}  // namespace kavo
