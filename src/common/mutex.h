#ifndef KAVO_COMMON_MUTEX_H_
#define KAVO_COMMON_MUTEX_H_

#include <absl/base/thread_annotations.h>

#include <mutex>

namespace kavo {

// A std::mutex that clang's thread-safety analysis knows as a lock: members
// it guards are declared ABSL_GUARDED_BY(it), helpers that expect it held
// ABSL_EXCLUSIVE_LOCKS_REQUIRED(it), and the clang build (-Wthread-safety)
// refuses code that touches them without it. Costs nothing over the
// std::mutex it wraps; ThreadSanitizer sees the std::mutex underneath.
// Take it with MutexLock; wait on it with CondVar.
class ABSL_LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mutex_.lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION() { mutex_.unlock(); }

 private:
  friend class CondVar;  // waits on mutex_ itself
  std::mutex mutex_;
};

// Holds a Mutex for the scope it is declared in.
class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ABSL_EXCLUSIVE_LOCK_FUNCTION(mutex)
      : mutex_(mutex) {
    mutex_.lock();
  }
  ~MutexLock() ABSL_UNLOCK_FUNCTION() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace kavo

#endif  // KAVO_COMMON_MUTEX_H_
