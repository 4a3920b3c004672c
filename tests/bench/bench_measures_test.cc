/*
 * Checks the benchmark's arithmetic on small hand-made inputs, without a server or a clock. The
 * tests follow the data upwards: latency samples and received sequences first, then the summary of
 * several rounds, and last the JSON report built from that summary.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bench/bench_report.h"
#include "bench/delivery_tracker.h"
#include "bench/latency_stats.h"
#include "bench/round_summary.h"

namespace kavo {
namespace {

TEST(LatencyStatsTest, NearestRankPercentiles) {
  LatencyStats stats;
  for (int64_t v = 100; v >= 1; --v) stats.add(v);  // unsorted on purpose
  struct Case {
    double percent;
    int64_t expected;
  } cases[] = {{50, 50}, {99, 99}, {100, 100}, {0.5, 1}, {99.5, 100}};
  // Nearest rank rounds percent × count / 100 up to a whole position. With 100 samples, 0.5 gives
  // position 1 and 99.5 gives position 100, so the result is always a real sample.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percent);
    EXPECT_EQ(stats.percentile(c.percent), c.expected);
  }
  EXPECT_EQ(stats.max(), 100);
  EXPECT_DOUBLE_EQ(stats.mean(), 50.5);
}

TEST(LatencyStatsTest, EmptyAndMergedStats) {
  LatencyStats empty;
  // No samples must read as 0 rather than index or divide by nothing.
  EXPECT_EQ(empty.percentile(99), 0);
  EXPECT_EQ(empty.max(), 0);
  EXPECT_EQ(empty.mean(), 0);

  LatencyStats a;
  LatencyStats b;
  a.add(-3);  // a foreign clock can give negative samples; kept as they are
  a.add(10);
  b.add(5);
  a.merge(b);
  a.merge(empty);
  EXPECT_EQ(a.count(), 3u);
  // Sorted, the merged samples are -3, 5, 10: the 50th percentile is position 2 (1.5 rounded up),
  // the 1st is position 1.
  EXPECT_EQ(a.percentile(50), 5);
  EXPECT_EQ(a.percentile(1), -3);
  EXPECT_EQ(a.max(), 10);
}

TEST(DeliveryTrackerTest, CountsDuplicatesAndMissingFrames) {
  DeliveryTracker tracker;
  EXPECT_TRUE(tracker.record(0, 1));
  EXPECT_TRUE(tracker.record(0, 3));
  EXPECT_FALSE(tracker.record(0, 3));
  EXPECT_TRUE(tracker.record(2, 1));  // publisher 1 never seen
  // A sequence above the limit counts as foreign, and as neither distinct nor duplicate.
  EXPECT_FALSE(tracker.record(1, DeliveryTracker::kMaxSequence + 1));
  EXPECT_EQ(tracker.distinct(), 3u);
  EXPECT_EQ(tracker.duplicates(), 1u);
  EXPECT_EQ(tracker.foreign(), 1u);

  // Sequences 1 to 4 of publisher 0 were accepted, 2 failed to publish.
  const std::vector<uint8_t> published = {0, 1, 0, 1, 1};
  // Entry n tells whether sequence n was published, so 1, 3 and 4 were due; 1 and 3 arrived.
  EXPECT_EQ(tracker.missing(0, published), 1u);  // 4
  EXPECT_EQ(tracker.missing(1, published), 3u);  // nothing from publisher 1
  EXPECT_TRUE(tracker.received(2, 1));
  EXPECT_FALSE(tracker.received(2, 1000));
}

// The maximum is twice the p99 and the call count is fixed at 10, so the tests can tell maxima,
// medians and sums apart.
LoadResult resultWith(double calls_per_s, double p99) {
  LoadResult result;
  result.target = "127.0.0.1:1";
  result.publish_calls = 10;
  result.publish_calls_per_s = calls_per_s;
  result.delivered_per_s = calls_per_s;
  result.latency_p99_us = p99;
  result.latency_max_us = p99 * 2;
  return result;
}

TEST(RoundSummaryTest, MediansOfRatesAndOfAdjacentRatios) {
  RoundSummary summary;
  // Round ratios 0.9, 0.5 (a disturbed round) and 0.8.
  const LoadResult server[] = {resultWith(900, 300), resultWith(500, 900),
                               resultWith(960, 250)};
  const LoadResult baseline[] = {resultWith(1000, 200), resultWith(1000, 300),
                                 resultWith(1200, 250)};
  for (int i = 0; i < 3; ++i) summary.add(server[i], &baseline[i]);
  const RoundSummary::Ratios ratios = summary.ratios();
  // The median of 0.9, 0.5 and 0.8. Dividing the median rates instead would give 900 / 1000 = 0.9,
  // so this pins down that ratios are taken round by round.
  EXPECT_DOUBLE_EQ(ratios.publish_calls_per_s, 0.8);
  // The p99 ratios are 300/200 = 1.5, 900/300 = 3 and 250/250 = 1, with 1.5 in the middle.
  EXPECT_DOUBLE_EQ(ratios.latency_p99, 1.5);
  const LoadResult combined = summary.server();
  EXPECT_DOUBLE_EQ(combined.publish_calls_per_s, 900);
  EXPECT_DOUBLE_EQ(combined.latency_p99_us, 300);
  EXPECT_DOUBLE_EQ(combined.latency_max_us, 1800)
      << "the largest, not a median";
  EXPECT_EQ(combined.publish_calls, 30u) << "counts are summed";

  RoundSummary even;
  even.add(resultWith(100, 1), nullptr);
  even.add(resultWith(200, 1), nullptr);
  // With an even number of rounds the median is the mean of the middle two, here (100 + 200) / 2.
  EXPECT_DOUBLE_EQ(even.server().publish_calls_per_s, 150);
  EXPECT_FALSE(even.hasBaseline());
  EXPECT_DOUBLE_EQ(even.ratios().publish_calls_per_s, 0);
}

TEST(BenchReportTest, JsonCarriesRatiosOnlyWithABaseline) {
  LoadSpec spec;
  RoundSummary alone;
  alone.add(resultWith(900, 300), nullptr);
  auto report = nlohmann::json::parse(BenchReport::json(spec, alone));
  EXPECT_FALSE(report.contains("ratio"));
  EXPECT_FALSE(report.contains("rounds")) << "one round needs no list";
  EXPECT_DOUBLE_EQ(report["server"]["publish_calls_per_s"], 900);

  RoundSummary both;
  const LoadResult baseline = resultWith(1000, 200);
  both.add(resultWith(900, 300), &baseline);
  both.add(resultWith(800, 300), &baseline);
  const std::string line = BenchReport::json(spec, both);
  // The report has to stay on a single line, even with several rounds in it.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  report = nlohmann::json::parse(line);
  // The round ratios are 0.9 and 0.8, and their median is 0.85.
  EXPECT_DOUBLE_EQ(report["ratio"]["publish_calls_per_s"], 0.85);
  EXPECT_DOUBLE_EQ(report["ratio"]["latency_p99"], 1.5);
  // An ASSERT, because the next check indexes the second round.
  ASSERT_EQ(report["rounds"].size(), 2u);
  EXPECT_DOUBLE_EQ(report["rounds"][1]["ratio"]["publish_calls_per_s"], 0.8);
  EXPECT_EQ(RoundSummary::ratio(1, 0), 0) << "no division by zero";
}

}  // namespace
}  // namespace kavo
