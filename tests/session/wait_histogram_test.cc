// The fixed-bucket histogram of frame waits: bucket edges, percentile
// estimates, differences between snapshots and lock-free recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "session/wait_histogram.h"

namespace kavo {
namespace {

TEST(WaitHistogramTest, BucketsIncludeTheirUpperBound) {
  const size_t last = WaitSnapshot::kBounds;  // the overflow bucket
  struct Case {
    int64_t wait_us;
    size_t bucket;
  } cases[] = {
      {-5, 0},         {0, 0},    {10, 0},   {11, 1},      {20, 1},
      {999, 6},        {1000, 6}, {1001, 7}, {250000, 14}, {60000000, last - 1},
      {60000001, last}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait_us);
    EXPECT_EQ(WaitHistogram::bucketOf(c.wait_us), c.bucket);
  }
  const auto& bounds = WaitSnapshot::boundsMicros();
  EXPECT_TRUE(std::is_sorted(bounds.begin(), bounds.end()));
}

TEST(WaitHistogramTest, PercentilesInterpolateInsideTheirBucket) {
  WaitHistogram histogram;
  // 50 waits in (1 ms, 2 ms], 50 in (200 ms, 500 ms].
  for (int i = 0; i < 50; ++i) histogram.record(1500);
  for (int i = 0; i < 50; ++i) histogram.record(300000);
  const WaitSnapshot snapshot = histogram.snapshot();
  EXPECT_EQ(snapshot.count(), 100u);
  EXPECT_EQ(snapshot.sum_micros, 50u * 1500 + 50u * 300000);
  // The 50th wait is the last of the lower bucket: its upper bound.
  EXPECT_DOUBLE_EQ(snapshot.percentileMicros(0.5), 2000);
  // Half-way through the upper bucket's 50.
  EXPECT_DOUBLE_EQ(snapshot.percentileMicros(0.75), 200000 + 300000 * 0.5);
  EXPECT_DOUBLE_EQ(snapshot.percentileMicros(0.99), 200000 + 300000 * 0.98);
  EXPECT_DOUBLE_EQ(snapshot.percentileMicros(1.0), 500000);
}

TEST(WaitHistogramTest, EdgeCasesOfThePercentile) {
  EXPECT_EQ(WaitSnapshot().percentileMicros(0.5), 0);
  WaitHistogram overflow;
  overflow.record(120000000);  // two minutes: past the last bound
  EXPECT_EQ(overflow.snapshot().percentileMicros(0.5),
            WaitSnapshot::boundsMicros().back());
  WaitHistogram tiny;
  tiny.record(4);
  EXPECT_GT(tiny.snapshot().percentileMicros(0.5), 0);
  EXPECT_LE(tiny.snapshot().percentileMicros(0.5), 10);
}

TEST(WaitHistogramTest, SinceLeavesTheWaitsInBetween) {
  WaitHistogram histogram;
  histogram.record(5000);
  histogram.record(5000);
  const WaitSnapshot before = histogram.snapshot();
  histogram.record(5000);
  histogram.record(700000);
  const WaitSnapshot interval = histogram.snapshot().since(before);
  EXPECT_EQ(interval.count(), 2u);
  EXPECT_EQ(interval.sum_micros, 705000u);
  EXPECT_EQ(interval.counts[WaitHistogram::bucketOf(5000)], 1u);
  EXPECT_EQ(interval.counts[WaitHistogram::bucketOf(700000)], 1u);
  // An earlier snapshot less a later one never goes below zero.
  EXPECT_EQ(before.since(histogram.snapshot()).count(), 0u);
  WaitSnapshot sum = before;
  sum += interval;
  EXPECT_EQ(sum.count(), 4u);
}

TEST(WaitHistogramTest, ConcurrentRecordsAreAllCounted) {
  WaitHistogram histogram;
  constexpr int kThreads = 4;
  constexpr int kRecords = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&histogram, t] {
      for (int i = 0; i < kRecords; ++i) histogram.record(t * 1000 + i % 7);
    });
  }
  // Snapshots taken meanwhile never see more than was recorded.
  for (int i = 0; i < 100; ++i) {
    EXPECT_LE(histogram.snapshot().count(), uint64_t{kThreads} * kRecords);
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(histogram.snapshot().count(), uint64_t{kThreads} * kRecords);
}

}  // namespace
}  // namespace kavo
