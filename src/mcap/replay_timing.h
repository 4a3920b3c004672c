#ifndef KAVO_MCAP_REPLAY_TIMING_H_
#define KAVO_MCAP_REPLAY_TIMING_H_

#include <cstdint>
#include <vector>

namespace kavo {

// The schedule of a replay: when each recorded frame is due, measured from
// the start of the replay, so that frames keep their recorded spacing
// divided by the speed; and how late each frame actually went out. A loop
// starts the next pass one mean spacing after the last frame of the pass
// before. A plain value; not thread-safe.
class ReplayTiming {
 public:
  // `speed` greater than 0: 2 replays twice as fast.
  explicit ReplayTiming(double speed);

  // Microseconds after the start at which the frame received at
  // `log_time` (nanoseconds) is due. The first frame is due at 0.
  int64_t dueMicros(uint64_t log_time);
  // Starts the next pass of a loop over the same recording.
  void nextPass();

  // Records that a frame due at `due_us` went out at `sent_us`.
  void recordSent(int64_t due_us, int64_t sent_us);
  uint64_t sent() const { return drifts_.size(); }
  // The `fraction` quantile (0.5, 0.99) of how late frames went out,
  // microseconds; 0 before any frame.
  int64_t driftMicros(double fraction) const;

 private:
  const double speed_;
  uint64_t first_log_time_ = 0;  // of the current pass
  uint64_t last_log_time_ = 0;
  uint64_t pass_frames_ = 0;
  double pass_offset_us_ = 0;  // where the current pass starts
  std::vector<int64_t> drifts_;
};

}  // namespace kavo

#endif  // KAVO_MCAP_REPLAY_TIMING_H_
