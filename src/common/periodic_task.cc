#include "common/periodic_task.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "common/console.h"

namespace kavo {

PeriodicTask::~PeriodicTask() { stop(); }

bool PeriodicTask::start(int64_t interval_us, std::function<void()> task,
                         FirstRun first_run, std::string name) {
  {
    MutexLock lock(mutex_);
    if (running_) return false;
    running_ = true;
  }
  interval_us_ = interval_us;
  first_run_ = first_run;
  task_ = std::move(task);
  name_ = std::move(name);
  thread_ = std::thread(&PeriodicTask::loop, this);
  return true;
}

void PeriodicTask::stop() {
  {
    MutexLock lock(mutex_);
    if (!running_) return;
    running_ = false;
  }
  wake_.notifyAll();
  if (thread_.joinable()) thread_.join();
}

bool PeriodicTask::running() const {
  MutexLock lock(mutex_);
  return running_;
}

void PeriodicTask::loop() {
  // Capped near 30 years so that the deadline cannot overflow the clock.
  constexpr int64_t kLongestWaitUs = int64_t{1} << 50;
  const auto interval =
      std::chrono::microseconds(std::min(interval_us_, kLongestWaitUs));
  bool wait = first_run_ == FirstRun::kAfterInterval;
  for (;;) {
    {
      MutexLock lock(mutex_);
      if (wait && interval_us_ > 0) {
        // Ends early only when stop clears running_.
        const auto deadline = std::chrono::steady_clock::now() + interval;
        while (running_ && wake_.waitUntil(mutex_, deadline)) {
        }
      }
      if (!running_) return;
    }
    // The task runs without mutex_, so stop never waits on it for the lock.
    runOnce();
    wait = true;
    // Back-to-back runs leave the core to other threads between two runs.
    if (interval_us_ <= 0) std::this_thread::yield();
  }
}

void PeriodicTask::runOnce() {
  std::string failure;
  try {
    task_();
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "an exception of unknown type";
  }
  try {
    if (!failures_.isNew(failure)) return;
    Console::err("⚠️  " + name_ + " failed: " + failure +
                 "; it carries on");
  } catch (...) {
    // Out of memory even for the line: nothing more can be said.
  }
}

}  // namespace kavo
