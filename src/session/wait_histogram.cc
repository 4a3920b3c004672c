/*
 * Sorts waits into fixed microsecond buckets and estimates percentiles from the bucket counts.
 * Recording threads add to atomic counters; snapshot() copies them into a plain WaitSnapshot,
 * where since() isolates the waits between two readings and operator+= merges two histograms
 * before a percentile is read.
 */
#include "session/wait_histogram.h"

#include <algorithm>

namespace kavo {

const std::array<int64_t, WaitSnapshot::kBounds>& WaitSnapshot::boundsMicros() {
  static constexpr std::array<int64_t, kBounds> kBoundsMicros = {
      10,     20,      50,      100,     200,      500,      1000,
      2000,   5000,    10000,   20000,   50000,    100000,   200000,
      500000, 1000000, 2000000, 5000000, 10000000, 30000000, 60000000};
  return kBoundsMicros;
}

uint64_t WaitSnapshot::count() const {
  uint64_t total = 0;
  for (uint64_t n : counts) total += n;
  return total;
}

double WaitSnapshot::percentileMicros(double q) const {
  const uint64_t total = count();
  if (total == 0) return 0;
  const auto& bounds = boundsMicros();
  // The rank is a fractional position among the waits. With 4 waits, all in the 20 to 50 bucket, q
  // = 0.5 gives rank 2 and the result 20 + 30 * 2 / 4 = 35.
  const double rank = std::clamp(q, 0.0, 1.0) * static_cast<double>(total);
  double below = 0;
  for (size_t i = 0; i < kBounds; ++i) {
    const double here = static_cast<double>(counts[i]);
    // Skipping empty buckets avoids a division by zero and makes q = 0 return the lower edge of
    // the first bucket in use.
    if (here > 0 && below + here >= rank) {
      const double low = i == 0 ? 0.0 : static_cast<double>(bounds[i - 1]);
      const double high = static_cast<double>(bounds[i]);
      return low + (high - low) * std::max(0.0, rank - below) / here;
    }
    below += here;
  }
  return static_cast<double>(bounds.back());
}

WaitSnapshot WaitSnapshot::since(const WaitSnapshot& earlier) const {
  WaitSnapshot delta;
  for (size_t i = 0; i < counts.size(); ++i) {
    // The counts are unsigned, so 3 less 5 would wrap to a huge number without this check.
    delta.counts[i] =
        counts[i] > earlier.counts[i] ? counts[i] - earlier.counts[i] : 0;
  }
  delta.sum_micros =
      sum_micros > earlier.sum_micros ? sum_micros - earlier.sum_micros : 0;
  return delta;
}

WaitSnapshot& WaitSnapshot::operator+=(const WaitSnapshot& other) {
  for (size_t i = 0; i < counts.size(); ++i) counts[i] += other.counts[i];
  sum_micros += other.sum_micros;
  return *this;
}

// A wait of 20 gives index 1 and 21 gives index 2; above 60000000 the result is kBounds, the
// overflow slot.
size_t WaitHistogram::bucketOf(int64_t wait_micros) {
  const auto& bounds = WaitSnapshot::boundsMicros();
  // The first bound not below the wait: buckets include their upper bound.
  return static_cast<size_t>(
      std::lower_bound(bounds.begin(), bounds.end(), wait_micros) -
      bounds.begin());
}

void WaitHistogram::record(int64_t wait_micros) {
  // Without the clamp, the unsigned cast below would turn -1 into a huge addend for the sum.
  wait_micros = std::max<int64_t>(wait_micros, 0);
  counts_[bucketOf(wait_micros)].fetch_add(1, std::memory_order_relaxed);
  sum_micros_.fetch_add(static_cast<uint64_t>(wait_micros),
                        std::memory_order_relaxed);
}

WaitSnapshot WaitHistogram::snapshot() const {
  WaitSnapshot snapshot;
  for (size_t i = 0; i < counts_.size(); ++i) {
    snapshot.counts[i] = counts_[i].load(std::memory_order_relaxed);
  }
  snapshot.sum_micros = sum_micros_.load(std::memory_order_relaxed);
  return snapshot;
}

}  // namespace kavo
