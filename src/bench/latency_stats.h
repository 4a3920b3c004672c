#ifndef KAVO_BENCH_LATENCY_STATS_H_
#define KAVO_BENCH_LATENCY_STATS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavo {

// Latency samples of a benchmark run, in nanoseconds, with nearest-rank
// percentiles. Not thread-safe: each measuring thread keeps its own and the
// owner merges them after the threads have been joined.
class LatencyStats {
 public:
  void add(int64_t nanos);
  void merge(const LatencyStats& other);

  std::size_t count() const { return samples_.size(); }
  // The smallest sample that at least `percent` % of the samples do not
  // exceed (0 < percent <= 100); 0 without samples. Sorts on first use.
  int64_t percentile(double percent);
  // The largest sample; 0 without samples.
  int64_t max() const { return samples_.empty() ? 0 : max_; }
  double mean() const;

 private:
  std::vector<int64_t> samples_;
  bool sorted_ = true;
  int64_t max_ = INT64_MIN;
  double sum_ = 0;
};

}  // namespace kavo

#endif  // KAVO_BENCH_LATENCY_STATS_H_
