#ifndef KAVO_BENCH_LOAD_CLOCK_H_
#define KAVO_BENCH_LOAD_CLOCK_H_

#include <chrono>

namespace kavo {

// The time a load run keeps: when publishers send, how long the publishing
// window lasts, the pause between polling rounds, the drain limits and when
// progress is reported. The real one is the steady clock; a test hands the
// runner a clock it moves by hand, so that a run's pacing does not depend
// on how fast the machine is. Frame latencies are measured on the steady
// clock whatever this clock says. Implementations are safe to call from
// several threads at once.
class LoadClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~LoadClock() = default;

  virtual TimePoint now() = 0;
  // Returns once now() has reached `until`; at once when it already has.
  virtual void sleepUntil(TimePoint until) = 0;

  // The steady clock and a real sleep; lives as long as the process.
  static LoadClock& steady();
};

}  // namespace kavo

#endif  // KAVO_BENCH_LOAD_CLOCK_H_
