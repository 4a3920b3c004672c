#ifndef KAVO_TESTS_BENCH_MANUAL_LOAD_CLOCK_H_
#define KAVO_TESTS_BENCH_MANUAL_LOAD_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "bench/load_clock.h"

namespace kavo::test {

// A LoadClock that stands still until the test moves it. Threads in
// sleepUntil wait for the test's advance; the test waits until the run's
// threads are all asleep before it moves the clock on, so every step of a
// run happens at a known time.
class ManualLoadClock : public LoadClock {
 public:
  TimePoint now() override;
  void sleepUntil(TimePoint until) override;

  // Moves the clock `step` on and wakes the sleepers whose time has come.
  void advance(std::chrono::steady_clock::duration step);
  // Waits until exactly `count` threads sleep towards a time still ahead;
  // false when that does not happen within `timeout` (real time).
  bool waitForSleepers(
      int count, std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  int sleepersLocked() const;

  std::mutex mutex_;  // guards now_ and wake_times_
  std::condition_variable changed_;
  TimePoint now_{};
  // The time each sleeping thread waits for.
  std::map<std::thread::id, TimePoint> wake_times_;
};

}  // namespace kavo::test

#endif  // KAVO_TESTS_BENCH_MANUAL_LOAD_CLOCK_H_
