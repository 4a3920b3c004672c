#ifndef KAVO_SERVER_ACCEPT_WATCHDOG_H_
#define KAVO_SERVER_ACCEPT_WATCHDOG_H_

#include <absl/base/thread_annotations.h>
#include <grpc/support/log.h>

#include <memory>
#include <optional>
#include <string>

#include "common/cond_var.h"
#include "common/mutex.h"

namespace kavo {

// Notices when the gRPC library stops accepting connections for good.
//
// When accept4 fails with anything but a transient error (EMFILE or ENFILE
// once the descriptors run out, for instance), the gRPC library of this
// platform logs "Failed accept4: ..." once and never accepts on that port
// again, even after descriptors are freed: the process lives on but serves
// no new client, so no service manager would restart it. The watchdog reads
// the library's log lines (each is still printed as before) and hands the
// first such line to whoever waits, so the server can shut down and exit
// non-zero instead.
//
// Thread-safe: `report` is called from the library's threads.
class AcceptWatchdog {
 public:
  AcceptWatchdog() = default;
  AcceptWatchdog(const AcceptWatchdog&) = delete;
  AcceptWatchdog& operator=(const AcceptWatchdog&) = delete;

  // Whether a line of the gRPC library's log says that a listening port
  // stopped accepting.
  static bool isAcceptFailure(gpr_log_severity severity, const char* message);

  // Records a failure; only the first one is kept. Wakes `wait`.
  void report(std::string failure);
  // Blocks until a failure was reported, and returns its text, or until
  // `close` was called, and returns nullopt (a failure reported before
  // `close` is still returned).
  std::optional<std::string> wait();
  void close();

  // Sends the gRPC library's log lines to `watchdog` as well as to the
  // library's standard output for them; nullptr stops that. One watchdog
  // per process at a time.
  static void watchGrpcLog(std::shared_ptr<AcceptWatchdog> watchdog);

 private:
  Mutex mutex_;  // guards failure_ and closed_
  CondVar changed_;
  std::optional<std::string> failure_ ABSL_GUARDED_BY(mutex_);
  bool closed_ ABSL_GUARDED_BY(mutex_) = false;
};

}  // namespace kavo

#endif  // KAVO_SERVER_ACCEPT_WATCHDOG_H_
