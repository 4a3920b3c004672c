/*
 * Collects the results of benchmark rounds and reduces them to one set of figures per side and one
 * set of ratios. Server and baseline runs sit in two lists paired by index, so the order of adding
 * decides which runs are compared. Combining one side sums its counts and durations but takes
 * medians of its rates and latencies. Ratios are formed within each round first and only then
 * reduced to a median, which generally differs from dividing the two combined results.
 */
#include "bench/round_summary.h"

#include <algorithm>

namespace kavo {
namespace {

// The median of the values `field` picks from each element; the mean of
// the two middle values for an even count; 0 for none.
template <typename T, typename Field>
double median(const std::vector<T>& items, Field field) {
  // Sorting works on this copy, so the rounds keep their order and their pairing.
  std::vector<double> values;
  values.reserve(items.size());
  for (const T& item : items) values.push_back(field(item));
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  // For 3, 1, 2, 10 the sorted values are 1, 2, 3, 10 and middle is 2, which gives (2 + 3) / 2 =
  // 2.5.
  return values.size() % 2 == 1 ? values[middle]
                                : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

double RoundSummary::ratio(double a, double b) { return b == 0 ? 0 : a / b; }

// Both results are copied. If round 2 of 3 came without a baseline, round 3's baseline would land
// at index 1 and be compared with round 2's server run.
void RoundSummary::add(const LoadResult& server, const LoadResult* baseline) {
  server_runs_.push_back(server);
  if (baseline != nullptr) baseline_runs_.push_back(*baseline);
}

RoundSummary::Ratios RoundSummary::ratiosOf(const LoadResult& server,
                                            const LoadResult& baseline) {
  Ratios r;
  r.publish_calls_per_s =
      ratio(server.publish_calls_per_s, baseline.publish_calls_per_s);
  r.delivered_per_s = ratio(server.delivered_per_s, baseline.delivered_per_s);
  r.latency_p50 = ratio(server.latency_p50_us, baseline.latency_p50_us);
  r.latency_p99 = ratio(server.latency_p99_us, baseline.latency_p99_us);
  r.server_cpu_per_frame =
      ratio(server.server_cpu_us_per_frame, baseline.server_cpu_us_per_frame);
  return r;
}

RoundSummary::Ratios RoundSummary::ratios() const {
  std::vector<Ratios> rounds;
  // Without baseline runs the count is 0, and every median below is then 0.
  const std::size_t count =
      std::min(server_runs_.size(), baseline_runs_.size());
  for (std::size_t i = 0; i < count; ++i) {
    rounds.push_back(ratiosOf(server_runs_[i], baseline_runs_[i]));
  }
  Ratios r;
  // Each field gets a median of its own, so the figures returned may stem from different rounds.
  r.publish_calls_per_s =
      median(rounds, [](const Ratios& x) { return x.publish_calls_per_s; });
  r.delivered_per_s =
      median(rounds, [](const Ratios& x) { return x.delivered_per_s; });
  r.latency_p50 = median(rounds, [](const Ratios& x) { return x.latency_p50; });
  r.latency_p99 = median(rounds, [](const Ratios& x) { return x.latency_p99; });
  r.server_cpu_per_frame =
      median(rounds, [](const Ratios& x) { return x.server_cpu_per_frame; });
  return r;
}

LoadResult RoundSummary::combine(const std::vector<LoadResult>& runs) {
  LoadResult out;
  // No runs give a result of zeros with an empty target; front() below needs at least one element.
  if (runs.empty()) return out;
  out.target = runs.front().target;
  for (const LoadResult& run : runs) {
    out.publish_calls += run.publish_calls;
    out.published += run.published;
    out.publish_errors += run.publish_errors;
    out.poll_calls += run.poll_calls;
    out.poll_errors += run.poll_errors;
    out.stream_messages += run.stream_messages;
    out.server_cpu_seconds += run.server_cpu_seconds;
    out.expected += run.expected;
    out.delivered += run.delivered;
    out.lost += run.lost;
    out.duplicated += run.duplicated;
    out.foreign += run.foreign;
    out.pauses_advised += run.pauses_advised;
    out.pause_cycles += run.pause_cycles;
    out.latency_samples += run.latency_samples;
    // Durations are summed while the rates below are medians, so dividing the summed calls by
    // these seconds need not give publish_calls_per_s.
    out.publish_seconds += run.publish_seconds;
    out.delivery_seconds += run.delivery_seconds;
    // Once an error is held, those of later runs are dropped.
    if (out.first_error.empty()) out.first_error = run.first_error;
  }
  using R = LoadResult;
  out.publish_calls_per_s =
      median(runs, [](const R& r) { return r.publish_calls_per_s; });
  out.delivered_per_s =
      median(runs, [](const R& r) { return r.delivered_per_s; });
  out.latency_p50_us =
      median(runs, [](const R& r) { return r.latency_p50_us; });
  out.latency_p99_us =
      median(runs, [](const R& r) { return r.latency_p99_us; });
  // A run whose server was not watched enters this median as 0.
  out.server_cpu_us_per_frame =
      median(runs, [](const R& r) { return r.server_cpu_us_per_frame; });
  for (const LoadResult& run : runs) {
    out.latency_max_us = std::max(out.latency_max_us, run.latency_max_us);
  }
  return out;
}

}  // namespace kavo
