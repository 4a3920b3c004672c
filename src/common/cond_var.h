#ifndef KAVO_COMMON_COND_VAR_H_
#define KAVO_COMMON_COND_VAR_H_

#include <absl/base/thread_annotations.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/mutex.h"

namespace kavo {

// A condition variable for a kavo::Mutex. The caller holds the mutex and
// tests its condition itself, in a loop around `wait`/`waitUntil`, where the
// analysis sees the guarded members read under the lock (a predicate lambda
// would hide that). Thread-safe like std::condition_variable.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases `mutex`, waits for a notification (or a spurious wake-up) and
  // takes `mutex` again before returning.
  void wait(Mutex& mutex) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // still held, by the caller's MutexLock
  }

  // Like `wait`, but returns by `deadline` at the latest. Returns false
  // once the deadline has passed, true while there is time left.
  template <typename Clock, typename Duration>
  bool waitUntil(Mutex& mutex,
                 const std::chrono::time_point<Clock, Duration>& deadline)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    cv_.wait_until(lock, deadline);
    lock.release();
    return Clock::now() < deadline;
  }

  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace kavo

#endif  // KAVO_COMMON_COND_VAR_H_
