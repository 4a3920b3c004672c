/*
 * Maps receive times to due times and collects how late each frame went out. `dueMicros` must see
 * each frame of a pass, since it also tracks the span and frame count from which `nextPass` works
 * out where the next pass starts.
 */
#include "mcap/replay_timing.h"

#include <algorithm>
#include <cmath>

namespace kavo {

// Zero, negative and NaN speeds become 1.0, which keeps the divisions by `speed_` valid.
ReplayTiming::ReplayTiming(double speed) : speed_(speed > 0 ? speed : 1.0) {}

int64_t ReplayTiming::dueMicros(uint64_t log_time) {
  if (pass_frames_ == 0) {
    first_log_time_ = log_time;
    last_log_time_ = log_time;
  }
  ++pass_frames_;
  last_log_time_ = std::max(last_log_time_, log_time);
  // A frame received before the first one (clocks step) is due at once.
  const double since_first =
      log_time > first_log_time_
          ? static_cast<double>(log_time - first_log_time_) / 1000.0
          : 0.0;
  return static_cast<int64_t>(
      std::llround(pass_offset_us_ + since_first / speed_));
}

void ReplayTiming::nextPass() {
  if (pass_frames_ == 0) return;
  const double span_us =
      static_cast<double>(last_log_time_ - first_log_time_) / 1000.0;
  // One mean spacing between passes; a pass of one frame repeats each
  // second.
  const double gap_us =
      pass_frames_ > 1 ? span_us / static_cast<double>(pass_frames_ - 1) : 1e6;
  // Frames at 0, 10 and 20 ms at speed 2 are due at 0, 5000 and 10000 us; the next pass starts at
  // (20000 + 10000) / 2 = 15000.
  pass_offset_us_ += (span_us + gap_us) / speed_;
  pass_frames_ = 0;
  last_log_time_ = 0;
}

void ReplayTiming::recordSent(int64_t due_us, int64_t sent_us) {
  drifts_.push_back(sent_us - due_us);
}

int64_t ReplayTiming::driftMicros(double fraction) const {
  if (drifts_.empty()) return 0;
  std::vector<int64_t> sorted = drifts_;
  // Nearest rank, counted from 0: 0.5 of four drifts gives ceil(2) - 1 = 1, the second smallest.
  // Fraction 0 skips the subtraction, which would wrap.
  const size_t rank =
      std::min(sorted.size() - 1,
               static_cast<size_t>(std::ceil(fraction * sorted.size())) -
                   (fraction > 0 ? 1 : 0));
  std::nth_element(sorted.begin(), sorted.begin() + rank, sorted.end());
  return sorted[rank];
}

}  // namespace kavo
