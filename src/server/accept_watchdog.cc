#include "server/accept_watchdog.h"

#include <cstring>
#include <utility>

// The library's own writer of log lines (to standard error, in its usual
// form). Exported by libgpr but declared only in an internal header.
void gpr_default_log(gpr_log_func_args* args);

namespace kavo {
namespace {

// The watchdog that gRPC's log lines go to. The log hook is a plain
// function, so it finds the watchdog here; the shared pointer keeps it
// alive while a line is being handled on one of the library's threads.
Mutex g_watched_mutex;  // guards g_watched
std::shared_ptr<AcceptWatchdog> g_watched ABSL_GUARDED_BY(g_watched_mutex);

// Runs on the library's threads, inside C code: nothing may be thrown
// through it (a copy of the line could fail for lack of memory).
void logHook(gpr_log_func_args* args) {
  gpr_default_log(args);
  if (!AcceptWatchdog::isAcceptFailure(args->severity, args->message)) return;
  std::shared_ptr<AcceptWatchdog> watchdog;
  {
    MutexLock lock(g_watched_mutex);
    watchdog = g_watched;
  }
  if (!watchdog) return;
  try {
    watchdog->report(args->message);
  } catch (...) {
    // Without the line's text the failure is still reported.
    watchdog->report(std::string());
  }
}

}  // namespace

bool AcceptWatchdog::isAcceptFailure(gpr_log_severity severity,
                                     const char* message) {
  static constexpr char kPrefix[] = "Failed accept4";
  return severity == GPR_LOG_SEVERITY_ERROR && message != nullptr &&
         std::strncmp(message, kPrefix, sizeof(kPrefix) - 1) == 0;
}

void AcceptWatchdog::report(std::string failure) {
  MutexLock lock(mutex_);
  if (failure_) return;
  failure_ = std::move(failure);
  changed_.notifyAll();
}

std::optional<std::string> AcceptWatchdog::wait() {
  MutexLock lock(mutex_);
  while (!failure_ && !closed_) changed_.wait(mutex_);
  return failure_;
}

void AcceptWatchdog::close() {
  MutexLock lock(mutex_);
  closed_ = true;
  changed_.notifyAll();
}

void AcceptWatchdog::watchGrpcLog(std::shared_ptr<AcceptWatchdog> watchdog) {
  const bool watching = watchdog != nullptr;
  {
    MutexLock lock(g_watched_mutex);
    g_watched = std::move(watchdog);
  }
  gpr_set_log_function(watching ? logHook : gpr_default_log);
}

}  // namespace kavo
