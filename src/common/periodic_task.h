#ifndef KAVO_COMMON_PERIODIC_TASK_H_
#define KAVO_COMMON_PERIODIC_TASK_H_

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "common/cond_var.h"
#include "common/mutex.h"
#include "common/report_once.h"

namespace kavo {

// A background thread that runs a task once per interval: first one
// interval after start (or at once, when asked), then after every further
// interval; an interval of 0 or less runs the task back to back. stop wakes
// the waiting thread, so it returns as soon as a running task has finished,
// and no task starts after it. Restartable after stop.
//
// A task that throws does not end the thread: the exception is caught, its
// message printed in one line (once per distinct message, not at every
// run) and the next run comes at its time.
//
// Owned by its user; start and stop must not be called concurrently with
// each other (their users serialise them). `running` may be called from any
// thread. The destructor stops the thread.
class PeriodicTask {
 public:
  // When the first run happens.
  enum class FirstRun { kAfterInterval, kAtOnce };

  PeriodicTask() = default;
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Starts the thread unless it is running. Returns false when it was
  // already running (the running thread keeps its interval and task).
  // `name` says whose task failed in the line printed for an exception.
  bool start(int64_t interval_us, std::function<void()> task,
             FirstRun first_run = FirstRun::kAfterInterval,
             std::string name = "A background task");
  // Wakes and joins the thread; does nothing when it is not running.
  void stop();
  bool running() const;

 private:
  void loop();
  // Runs the task once, catching and reporting whatever it throws.
  void runOnce();

  // Constant while the thread runs: written by start before the thread
  // exists, read only by the thread.
  int64_t interval_us_ = 0;
  FirstRun first_run_ = FirstRun::kAfterInterval;
  std::function<void()> task_;
  std::string name_;
  // Only touched by the thread.
  ReportOnce failures_;

  // Guards running_; the thread waits on wake_ with it between two runs.
  mutable Mutex mutex_;
  CondVar wake_;
  bool running_ ABSL_GUARDED_BY(mutex_) = false;

  // Only touched by start and stop. Declared last: it is joined (by the
  // destructor's stop) before the members it uses are destroyed.
  std::thread thread_;
};

}  // namespace kavo

#endif  // KAVO_COMMON_PERIODIC_TASK_H_
