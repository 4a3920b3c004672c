#include "relay/frame_stream.h"

#include <exception>
#include <utility>

namespace kavo {

FrameStream::FrameStream(ForwarderCore& core, std::shared_ptr<Channel> channel,
                         SubscribeFrameRequest request, FrameSink& sink)
    : core_(core),
      channel_(std::move(channel)),
      request_(std::move(request)),
      sink_(sink) {}

void FrameStream::start() {
  channel_->addListener(shared_from_this());
  bool ended = false;
  {
    MutexLock lock(mutex_);
    ended = ended_;
  }
  if (ended) {
    // Ended before it listened: the end's removal may have come first.
    channel_->removeListener(this);
    return;
  }
  // Listening before the first look, so no frame queued in between is
  // missed.
  onFrameQueued();
}

void FrameStream::onFrameQueued() {
  {
    MutexLock lock(mutex_);
    if (ended_) return;
    if (busy_) {
      pending_ = true;
      return;
    }
    busy_ = true;
    pending_ = false;
  }
  pump();
}

void FrameStream::pump() {
  for (;;) {
    wire::SubscribeFrameResponse message;
    size_t taken = 0;
    try {
      taken = core_.deliverFrames(*channel_, request_, &message,
                                  DeliveryPath::kStream);
    } catch (const std::exception& e) {
      end(absl::InternalError(std::string("Exception: ") + e.what()), "failed");
      MutexLock lock(mutex_);
      busy_ = false;
      finishIfDueLocked();
      return;
    }
    MutexLock lock(mutex_);
    // Frames taken before an end with a status still go out; after the
    // call has gone they are lost with it.
    if (taken > 0 && (!ended_ || finish_status_)) {
      frames_delivered_ += taken;
      sink_.startWrite(message);
      return;  // still busy until the write completes
    }
    if (!ended_ && pending_) {
      pending_ = false;
      continue;
    }
    busy_ = false;
    finishIfDueLocked();
    return;
  }
}

void FrameStream::onWriteDone(bool ok) {
  {
    MutexLock lock(mutex_);
    if (!ok) {
      ended_ = true;
      if (end_reason_.empty()) end_reason_ = "write failed";
      finish_status_.reset();
      busy_ = false;
    } else if (ended_) {
      busy_ = false;
      finishIfDueLocked();
      return;
    }
  }
  if (!ok) {
    channel_->removeListener(this);
    return;
  }
  // Still busy: look for what was queued while the write was in flight.
  pump();
}

bool FrameStream::end(std::optional<absl::Status> status,
                      const std::string& reason) {
  {
    MutexLock lock(mutex_);
    if (ended_) {
      // The call has gone since an end with a status: the frames and the
      // status that were still to be written have nowhere to go, and the
      // sink must not be used again.
      if (!status) finish_status_.reset();
      return false;
    }
    ended_ = true;
    end_reason_ = reason;
    finish_status_ = std::move(status);
    if (!busy_) finishIfDueLocked();
  }
  channel_->removeListener(this);
  return true;
}

void FrameStream::finishIfDueLocked() {
  if (!finish_status_ || finished_) return;
  finished_ = true;
  sink_.finish(*finish_status_);
}

uint64_t FrameStream::framesDelivered() const {
  MutexLock lock(mutex_);
  return frames_delivered_;
}

std::string FrameStream::endReason() const {
  MutexLock lock(mutex_);
  return end_reason_;
}

}  // namespace kavo
