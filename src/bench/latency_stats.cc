/*
 * Collects samples with a running maximum and sum, and puts off sorting until a percentile is
 * asked for.
 */
#include "bench/latency_stats.h"

#include <algorithm>
#include <cmath>

namespace kavo {

void LatencyStats::add(int64_t nanos) {
  if (!samples_.empty() && nanos < samples_.back()) sorted_ = false;
  samples_.push_back(nanos);
  max_ = std::max(max_, nanos);
  sum_ += static_cast<double>(nanos);
}

void LatencyStats::merge(const LatencyStats& other) {
  if (other.samples_.empty()) return;
  samples_.insert(samples_.end(), other.samples_.begin(), other.samples_.end());
  sorted_ = false;
  max_ = std::max(max_, other.max_);
  sum_ += other.sum_;
}

int64_t LatencyStats::percentile(double percent) {
  if (samples_.empty()) return 0;
  if (!sorted_) {
    std::sort(samples_.begin(), samples_.end());
    sorted_ = true;
  }
  // Nearest rank, turned into a zero-based index: 99 % of 250 samples gives ceil(247.5) = 248, so
  // index 247. The clamps keep it in range at both ends.
  const double rank = std::ceil(percent / 100.0 * samples_.size());
  std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
  return samples_[std::min(index, samples_.size() - 1)];
}

double LatencyStats::mean() const {
  return samples_.empty() ? 0.0 : sum_ / static_cast<double>(samples_.size());
}

}  // namespace kavo
