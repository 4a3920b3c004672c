// The channel_latency table: created beside the base schema on first use,
// one row per live channel and statistics cycle with the interval's drops,
// largest backlog and waits per delivery path.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "stats/stats_collector.h"
#include "support/database_reader.h"
#include "support/join_request.h"
#include "support/output_capture.h"
#include "support/test_process.h"

namespace kavo {
namespace {

using test::DatabaseReader;
using test::Row;

constexpr char kLatencyColumns[] =
    "SELECT session_id, channel_id, snapshot_time, frames_dropped, "
    "max_backlog, frames, poll_frames, stream_frames FROM channel_latency "
    "ORDER BY id";

class ChannelLatencyTest : public ::testing::Test {
 protected:
  ChannelLatencyTest() {
    config_.stats.enable_stats = true;
    config_.stats.db_dir = dir_.path();
    config_.stats.console_output = false;
    bool ok = false;
    test::quietly([&] { ok = storage_.initialize(); });
    EXPECT_TRUE(ok);
    writer_.start();
    test::quietly([&] {
      manager_.joinSession(test::joinRequest(5, "arm", {1}, {}));
      manager_.joinSession(test::joinRequest(5, "viewer", {}, {1}));
    });
    channel_ = manager_.findChannel(5, 1);
  }

  // Room for three frames of publisher "arm" with a one-byte payload.
  static SessionLimits threeFrames() {
    SessionLimits limits;
    limits.channel.max_queue_bytes = 3 * Channel::frameCharge(3, 1);
    return limits;
  }
  void publish(int frames) {
    for (int i = 0; i < frames; ++i) {
      ASSERT_EQ(channel_->enqueue("arm", "x"), EnqueueResult::kQueued);
    }
  }
  DatabaseReader written() {
    writer_.flush();
    return DatabaseReader(storage_.databasePath());
  }

  test::TempDir dir_;
  Config config_;
  StatsStorage storage_{config_};
  StatsWriter writer_{storage_};
  SessionManager manager_{threeFrames(), [] { return int64_t{0}; }};
  std::shared_ptr<Channel> channel_;
  int64_t now_ = 1700000000;
  StatsCollector collector_{manager_, &writer_, config_.stats,
                            [this] { return now_; }};
};

TEST_F(ChannelLatencyTest, OneRowPerChannelAndCycleWithTheIntervalsShare) {
  publish(5);  // the queue holds three: two dropped
  ASSERT_EQ(channel_->dequeue("viewer", 2, DeliveryPath::kPoll).size(), 2u);
  collector_.collectOnce();
  now_ += 10;
  ASSERT_EQ(channel_->dequeue("viewer", 0, DeliveryPath::kStream).size(), 1u);
  publish(4);  // one more dropped
  collector_.collectOnce();
  now_ += 10;
  collector_.collectOnce();  // nothing happened in this interval

  const DatabaseReader db = written();
  EXPECT_EQ(
      db.rows(kLatencyColumns),
      (std::vector<Row>{{"5", "1", "1700000000", "2", "1", "2", "2", "0"},
                        {"5", "1", "1700000010", "1", "3", "1", "0", "1"},
                        {"5", "1", "1700000020", "0", "3", "0", "0", "0"}}));
  // The waits' buckets are kept too, so that intervals can be merged.
  const std::string buckets =
      db.value("SELECT wait_buckets FROM channel_latency ORDER BY id LIMIT 1");
  EXPECT_EQ(std::count(buckets.begin(), buckets.end(), ','),
            static_cast<long>(WaitSnapshot::kBounds));
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM channel_snapshots"), "3");
}

TEST_F(ChannelLatencyTest, TheTableStandsBesideTheBaseSchema) {
  EXPECT_EQ(DatabaseReader(storage_.databasePath())
                .value("SELECT COUNT(*) FROM sqlite_master WHERE name = "
                       "'channel_latency'"),
            "0");  // not created with the base tables
  collector_.collectOnce();
  const DatabaseReader db = written();
  EXPECT_EQ(db.rows("SELECT name, type, \"notnull\" FROM "
                    "pragma_table_info('channel_latency') ORDER BY cid"),
            (std::vector<Row>{{"id", "INTEGER", "0"},
                              {"snapshot_time", "INTEGER", "1"},
                              {"session_id", "INTEGER", "1"},
                              {"channel_id", "INTEGER", "1"},
                              {"frames_dropped", "INTEGER", "1"},
                              {"max_backlog", "INTEGER", "1"},
                              {"frames", "INTEGER", "1"},
                              {"wait_sum_us", "INTEGER", "1"},
                              {"wait_p50_us", "INTEGER", "1"},
                              {"wait_p90_us", "INTEGER", "1"},
                              {"wait_p99_us", "INTEGER", "1"},
                              {"poll_frames", "INTEGER", "1"},
                              {"poll_p50_us", "INTEGER", "1"},
                              {"poll_p99_us", "INTEGER", "1"},
                              {"stream_frames", "INTEGER", "1"},
                              {"stream_p50_us", "INTEGER", "1"},
                              {"stream_p99_us", "INTEGER", "1"},
                              {"wait_buckets", "TEXT", "0"}}));
  EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND "
                    "tbl_name = 'channel_latency' ORDER BY name"),
            (std::vector<Row>{{"idx_channel_latency_session"},
                              {"idx_channel_latency_time"}}));
}

TEST_F(ChannelLatencyTest, ARolledBackCreationIsMadeAgain) {
  // The first insert creates the table inside a batch that is rolled back.
  ASSERT_TRUE(storage_.beginBatch());
  ChannelLatencyRow row;
  row.session_id = 1;
  row.wait_buckets = "[]";
  ASSERT_TRUE(storage_.insertChannelLatency(row));
  storage_.rollbackBatch();
  // The table went with the batch; the next insert makes it again.
  EXPECT_TRUE(storage_.insertChannelLatency(row));
  EXPECT_EQ(written().value("SELECT COUNT(*) FROM channel_latency"), "1");
}

}  // namespace
}  // namespace kavo
