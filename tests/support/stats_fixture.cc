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
  EXPECT_TRUE(storage.insertSessionSnapshot(
      5, 1700000010, 2, 2, 30, 28, R"({"pause_triggers":1,"pause_cycles":3})"));
  EXPECT_TRUE(storage.insertSessionSnapshot(
      5, 1700000020, 2, 2, 10, 9, R"({"pause_triggers":0,"pause_cycles":0})"));
  EXPECT_TRUE(storage.insertChannelSnapshot(5, 1, 1700000010, 1, 1, 2, 20, 18));
  EXPECT_TRUE(storage.insertChannelSnapshot(5, 2, 1700000010, 1, 1, 0, 10, 10));
  EXPECT_TRUE(storage.insertChannelSnapshot(5, 1, 1700000020, 1, 1, 0, 6, 8));
  EXPECT_TRUE(storage.insertChannelSnapshot(5, 2, 1700000020, 1, 1, 0, 4, 1));
  SessionLifecycleStats cleaned;
  cleaned.session_id = 5;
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
