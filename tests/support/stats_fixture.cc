/*
 * Fills a statistics database through the server's own storage class, so the tables come from that
 * code. The numbers are fixed and agree with each other across tables: tests can compare exact
 * output, and changing one value means changing its counterparts. Each write is an EXPECT, so a
 * failure is recorded and the remaining writes still run.
 */
#include "support/stats_fixture.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "stats/stats_storage.h"

namespace kavo::test {

std::string writeStatsFixture(const std::string& dir) {
  Config config;
  config.stats.enable_stats = true;
  config.stats.db_dir = dir;
  config.stats.db_name = "kavo_stats.db";
  config.stats.console_output = false;
  StatsStorage storage(config);
  EXPECT_TRUE(storage.initialize());
  EXPECT_TRUE(
      storage.insertSessionEvent("join", 5, "arm", "[1],[]", 1700000000));
  EXPECT_TRUE(
      storage.insertSessionEvent("join", 5, "viewer", "[],[1]", 1700000001));
  // The last two counts are the sums of the channel rows below: 20 + 10 = 30 and 18 + 10 = 28
  // here, then 6 + 4 = 10 and 8 + 1 = 9 in the second cycle.
  EXPECT_TRUE(storage.insertSessionSnapshot(
      5, 1700000010, 2, 2, 30, 28, R"({"pause_triggers":1,"pause_cycles":3})"));
  EXPECT_TRUE(storage.insertSessionSnapshot(
      5, 1700000020, 2, 2, 10, 9, R"({"pause_triggers":0,"pause_cycles":0})"));
  EXPECT_TRUE(storage.insertChannelSnapshot(5, 1, 1700000010, 1, 1, 2, 20, 18));
  EXPECT_TRUE(storage.insertChannelSnapshot(5, 2, 1700000010, 1, 1, 0, 10, 10));
  EXPECT_TRUE(storage.insertChannelSnapshot(5, 1, 1700000020, 1, 1, 0, 6, 8));
  EXPECT_TRUE(storage.insertChannelSnapshot(5, 2, 1700000020, 1, 1, 0, 4, 1));
  // Drops, backlogs and waits of the same two cycles; channel 2 delivered
  // nothing in the second.
  const auto latency = [&](uint32_t channel, int64_t time, uint64_t dropped,
                           uint64_t backlog, uint64_t frames, uint64_t p50,
                           uint64_t p99) {
    ChannelLatencyRow row;
    row.session_id = 5;
    row.channel_id = channel;
    row.snapshot_time = time;
    row.frames_dropped = dropped;
    row.max_backlog = backlog;
    row.frames = frames;
    row.wait_p50_us = p50;
    // No separate p90 is passed in, so it equals the p99.
    row.wait_p90_us = p99;
    row.wait_p99_us = p99;
    row.poll_frames = frames;
    row.wait_buckets = "[]";
    EXPECT_TRUE(storage.insertChannelLatency(row));
  };
  latency(1, 1700000010, 3, 2, 18, 1500, 40000);
  latency(2, 1700000010, 0, 0, 10, 800, 2000);
  latency(1, 1700000020, 0, 0, 8, 1200, 250000);
  latency(2, 1700000020, 0, 0, 0, 0, 0);
  SessionLifecycleStats cleaned;
  cleaned.session_id = 5;
  // These times are scaled by 1000000, unlike the snapshot times above. Cleanup minus last
  // activity is 1700000050 - 1700000020 = 30 seconds, and creation lies 10 seconds before the
  // first join.
  cleaned.created_at = 1699999990LL * 1000000;
  cleaned.last_activity = 1700000020LL * 1000000;
  cleaned.cleaned_at = 1700000050LL * 1000000;
  cleaned.client_count = 2;
  cleaned.channel_count = 2;
  cleaned.reason = "idle_timeout";
  EXPECT_TRUE(storage.recordSessionCleanup(cleaned));
  return storage.databasePath();
}

}  // namespace kavo::test
