#ifndef KAVO_RELAY_TAP_SINK_H_
#define KAVO_RELAY_TAP_SINK_H_

#include <absl/status/status.h>

#include "kavomesh_wire.pb.h"

namespace kavo {

// The writing end of one session tap's call, as a TapStream sees it. Both
// operations only start the work and return at once; the call reports the
// end of a write with TapStream::onWriteDone. The TapStream guarantees that
// at most one write is in flight, that finish is called at most once and
// never while a write is in flight, and that nothing is called after finish
// or after the stream has been ended without a status.
class TapSink {
 public:
  virtual ~TapSink() = default;
  virtual void startWrite(const wire::WatchedFrame& message) = 0;
  virtual void finish(const absl::Status& status) = 0;
};

}  // namespace kavo

#endif  // KAVO_RELAY_TAP_SINK_H_
