#ifndef KAVO_RELAY_TAP_STREAM_H_
#define KAVO_RELAY_TAP_STREAM_H_

#include <absl/base/thread_annotations.h>
#include <absl/status/status.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/mutex.h"
#include "kavomesh_wire.pb.h"
#include "relay/session_watcher.h"
#include "relay/tap_sink.h"

namespace kavo {

// The streaming side of one session tap, without a transport: woken by the
// publish that feeds its watcher, it writes the queued frames one message at
// a time, and ends with OK once the session has been removed. It holds no
// thread while it waits, so any number of taps cost no threads.
//
// Held by shared pointer (by the call that owns the sink; the watcher's
// listener holds only a weak one). Thread-safe: wake-ups arrive on
// publishing threads, write completions and ends on the call's threads.
class TapStream : public std::enable_shared_from_this<TapStream> {
 public:
  // `sink` must outlive every use of the stream: until the stream has ended
  // and its last write or finish has completed.
  TapStream(std::shared_ptr<SessionWatcher> watcher, TapSink& sink);
  TapStream(const TapStream&) = delete;
  TapStream& operator=(const TapStream&) = delete;

  // Starts listening and writes what is queued already.
  void start();
  // The write started last has completed; `ok` false: the call is broken.
  void onWriteDone(bool ok);
  // Ends the stream. With a status, the message in flight completes and the
  // call is then finished with it; without one (the call is gone) nothing
  // more is written. Returns false when it had already ended.
  bool end(std::optional<absl::Status> status);

  const std::shared_ptr<SessionWatcher>& watcher() const { return watcher_; }
  uint64_t framesWritten() const;

 private:
  // A frame was queued, or the watcher closed.
  void onReady();
  // Writes the next queued frame unless a write is in flight; finishes the
  // call once the watcher has closed because its session went.
  void pumpLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void finishIfDueLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // Constant after construction.
  const std::shared_ptr<SessionWatcher> watcher_;
  TapSink& sink_;

  // Guards the members below. Held while a write or the finish is started
  // on the sink, so that nothing follows the end; never held while the
  // watcher's lock is taken by another path than take().
  mutable Mutex mutex_;
  // Lives until its write completes.
  wire::WatchedFrame message_ ABSL_GUARDED_BY(mutex_);
  bool writing_ ABSL_GUARDED_BY(mutex_) = false;
  bool ended_ ABSL_GUARDED_BY(mutex_) = false;
  std::optional<absl::Status> finish_status_ ABSL_GUARDED_BY(mutex_);
  bool finished_ ABSL_GUARDED_BY(mutex_) = false;
  uint64_t frames_written_ ABSL_GUARDED_BY(mutex_) = 0;
};

}  // namespace kavo

#endif  // KAVO_RELAY_TAP_STREAM_H_
