#ifndef KAVO_SERVICE_WATCH_SESSION_CALL_H_
#define KAVO_SERVICE_WATCH_SESSION_CALL_H_

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/async_stream.h>

#include <absl/base/thread_annotations.h>
#include <memory>

#include "common/mutex.h"
#include "kavomesh_admin.pb.h"
#include "kavomesh_wire.pb.h"
#include "relay/tap_sink.h"
#include "relay/tap_stream.h"
#include "service/stream_call.h"

namespace kavo {

class KavoStreamService;

// One WatchSession call (a session tap) on the stream service's completion
// queue: admits the request, opens a tap through the relay's admin core and
// carries the TapStream's writes and finish to gRPC. Holds no thread while
// it waits, so idle taps cost no threads. Thread-safe; see StreamCall for
// its lifetime.
class WatchSessionCall final : public StreamCall, public TapSink {
 public:
  explicit WatchSessionCall(KavoStreamService& service);

  void request() override;
  bool handle(Op op, bool ok) override;
  void shutDown() override;

  void startWrite(const wire::WatchedFrame& message) override;
  void finish(const absl::Status& status) override;

  // Ends an open tap with `status` unless the token that opened it still
  // allows it; called when the tokens may have changed.
  void recheckToken() override;

 private:
  // After the call arrived: refuses it with its status, or opens the tap.
  void open();
  void finishWith(const grpc::Status& status);
  // After the done notification (exactly once): ends the tap.
  void close();

  KavoStreamService& service_;
  grpc::ServerContext context_;
  WatchSessionRequest request_;  // filled by gRPC before the accept
  grpc::ServerAsyncWriter<wire::WatchedFrame> writer_{&context_};

  // Guards the members below and every operation started on writer_. Taken
  // inside TapStream's lock (startWrite, finish); nothing is called on the
  // TapStream while it is held.
  Mutex mutex_;
  std::shared_ptr<TapStream> tap_ ABSL_GUARDED_BY(mutex_);
  int outstanding_ ABSL_GUARDED_BY(mutex_) = 0;
  bool done_ ABSL_GUARDED_BY(mutex_) = false;
  bool opening_ ABSL_GUARDED_BY(mutex_) = true;
  bool done_notified_ ABSL_GUARDED_BY(mutex_) = false;
  bool shutdown_requested_ ABSL_GUARDED_BY(mutex_) = false;
  // The token that opened the tap no longer allows it.
  bool revoked_ ABSL_GUARDED_BY(mutex_) = false;
};

}  // namespace kavo

#endif  // KAVO_SERVICE_WATCH_SESSION_CALL_H_
