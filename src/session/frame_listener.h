#ifndef KAVO_SESSION_FRAME_LISTENER_H_
#define KAVO_SESSION_FRAME_LISTENER_H_

namespace kavo {

// Told by a Channel each time a frame has been queued, so that a reader can
// take it at once instead of polling. Called on the publishing thread after
// the channel's lock has been released; an implementation must return
// quickly and must not block on anything that waits for the publisher.
class FrameListener {
 public:
  virtual ~FrameListener() = default;
  virtual void onFrameQueued() = 0;
};

}  // namespace kavo

#endif  // KAVO_SESSION_FRAME_LISTENER_H_
