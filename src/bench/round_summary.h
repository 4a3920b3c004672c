#ifndef KAVO_BENCH_ROUND_SUMMARY_H_
#define KAVO_BENCH_ROUND_SUMMARY_H_

#include <vector>

#include "bench/load_runner.h"

namespace kavo {

// The figures of one or more rounds of a benchmark, each round a run
// against the server and, optionally, one against the baseline right after
// it. Summarised by medians: on a shared machine one run's rates move by
// 10% or more from run to run, and the median of ratios taken from adjacent
// runs is the steadiest comparison. A plain value; not thread-safe.
class RoundSummary {
 public:
  struct Ratios {
    double publish_calls_per_s = 0;
    double delivered_per_s = 0;
    double latency_p50 = 0;
    double latency_p99 = 0;
    double server_cpu_per_frame = 0;  // 0 unless both sides were watched
  };

  // `baseline` may be null when no baseline runs; then it must be null in
  // every round.
  void add(const LoadResult& server, const LoadResult* baseline);

  int rounds() const { return static_cast<int>(server_runs_.size()); }
  bool hasBaseline() const { return !baseline_runs_.empty(); }
  const std::vector<LoadResult>& serverRuns() const { return server_runs_; }
  const std::vector<LoadResult>& baselineRuns() const { return baseline_runs_; }

  // Medians over the rounds of the rates, of latency p50 and p99 and of
  // the server CPU per frame, the largest latency of all, counts of calls,
  // frames, losses, duplicates, pauses and CPU seconds summed, and the
  // first error seen.
  LoadResult server() const { return combine(server_runs_); }
  LoadResult baseline() const { return combine(baseline_runs_); }
  // The ratios server / baseline of one round.
  static Ratios ratiosOf(const LoadResult& server, const LoadResult& baseline);
  // Medians of the rounds' ratios.
  Ratios ratios() const;

  // a / b, or 0 when b is 0.
  static double ratio(double a, double b);

 private:
  static LoadResult combine(const std::vector<LoadResult>& runs);

  std::vector<LoadResult> server_runs_;
  std::vector<LoadResult> baseline_runs_;
};

}  // namespace kavo

#endif  // KAVO_BENCH_ROUND_SUMMARY_H_
