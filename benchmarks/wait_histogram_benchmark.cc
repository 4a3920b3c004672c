// What the frame-wait histograms add to each delivered frame: one record
// (a bucket search and two relaxed atomic adds) per frame, and a clock read
// per publish and per dequeue for the timestamps the wait is taken from.
// Compared with the server's CPU per frame from kavomesh-bench, this is
// their share of the data path.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "session/wait_histogram.h"

namespace kavo {
namespace {

void BM_WaitHistogramRecord(benchmark::State& state) {
  WaitHistogram histogram;
  // Waits spread over the buckets, as a mixed load would have them.
  std::vector<int64_t> waits;
  for (int64_t wait = 1; wait < 60'000'000; wait = wait * 3 + 7) {
    waits.push_back(wait);
  }
  size_t next = 0;
  for (auto _ : state) {
    histogram.record(waits[next]);
    next = next + 1 == waits.size() ? 0 : next + 1;
  }
  if (histogram.snapshot().count() !=
      static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("lost records");
  }
}
BENCHMARK(BM_WaitHistogramRecord);

void BM_SteadyClockRead(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::chrono::steady_clock::now());
  }
}
BENCHMARK(BM_SteadyClockRead);

}  // namespace
}  // namespace kavo

BENCHMARK_MAIN();
