/*
 * Checks the statistics collector at three levels: counters read back directly, single cycles run
 * by hand with collectOnce, and the background thread driven by start and stop. Recorded publishes
 * and deliveries add up in the collector, while sessions, queues and flow control figures come
 * from a real SessionManager. A cycle combines both, writes rows or prints a report, and then
 * resets the figures for the next interval. Tests that read the database flush the writer first,
 * and a settable clock makes the row timestamps exact.
 */
#include "stats/stats_collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/database_reader.h"
#include "support/join_request.h"
#include "support/output_capture.h"
#include "support/test_process.h"

namespace kavo {
namespace {

using test::captureOutput;
using test::DatabaseReader;
using test::joinRequest;
using test::quietly;
using test::Row;
using Counts = std::pair<uint64_t, uint64_t>;

// Polls `done` for up to thirty seconds; the thread under test is expected
// to get there within milliseconds.
template <typename Predicate>
bool eventually(Predicate done) {
  // The steady clock keeps the deadline unaffected by changes to the system time. A timeout
  // returns false, so the caller decides how the test fails.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Gives each test its own temporary database, a started writer, an empty session manager and a
// settable clock. Members are built in declaration order and destroyed in reverse, so the writer
// goes before the storage it refers to, and the directory goes last.
class StatsCollectorTest : public ::testing::Test {
 protected:
  StatsCollectorTest() {
    config_.stats.enable_stats = true;
    config_.stats.db_dir = dir_.path();
    config_.stats.console_output = false;
    bool ok = false;
    quietly([&] { ok = storage_.initialize(); });
    // Googletest's fatal assertions return from the enclosing function and cannot be used in a
    // constructor, hence EXPECT here.
    EXPECT_TRUE(ok);
    writer_.start();
  }

  // Tests that change config_.stats do so before calling this. The clock lambda loads now_ on
  // every call, so a test can move time between two cycles of one collector.
  std::unique_ptr<StatsCollector> makeCollector(bool with_storage = true) {
    return std::make_unique<StatsCollector>(
        manager_, with_storage ? &writer_ : nullptr, config_.stats,
        [this] { return now_.load(); });
  }

  void join(uint32_t session_id, const std::string& name,
            const std::vector<uint32_t>& publish,
            const std::vector<uint32_t>& subscribe) {
    // The join prints its own debug lines.
    quietly([&] {
      manager_.joinSession(joinRequest(session_id, name, publish, subscribe));
    });
  }

  // The database once every queued row is written.
  DatabaseReader written() {
    // Rows are queued, so without the flush the reader could open the database before they arrive.
    writer_.flush();
    return DatabaseReader(dbPath());
  }

  std::string dbPath() const { return storage_.databasePath(); }

  test::TempDir dir_;
  Config config_;
  StatsStorage storage_{config_};
  StatsWriter writer_{storage_};
  SessionManager manager_;
  // Atomic because a started collector calls the clock from its own thread.
  std::atomic<int64_t> now_{1700000000};
};

TEST_F(StatsCollectorTest, CountsPerChannelAndPerClient) {
  auto collector = makeCollector();
  collector->recordPublish(1, 3, "alice");
  collector->recordPublish(1, 3, "alice");
  collector->recordPublish(1, 3, "");  // channel only
  collector->recordDelivery(1, 3, "bob");
  collector->recordDelivery(2, 3, "alice");

  // Each pair is publishes, then deliveries. The unnamed publish brings the channel to three,
  // while alice's own count below stays at two.
  EXPECT_EQ(collector->readChannelCounters(1, 3), Counts(3, 1));
  EXPECT_EQ(collector->readChannelCounters(2, 3), Counts(0, 1));
  // The last four cases were never recorded under that exact key, including the empty name, and
  // must read as zeros. Alice's and bob's counts also show that sessions and names are kept apart.
  const struct {
    uint32_t session;
    const char* name;
    uint32_t channel;
    Counts counts;
  } cases[] = {
      {1, "alice", 3, {2, 0}}, {1, "bob", 3, {0, 1}},   {2, "alice", 3, {0, 1}},
      {1, "", 3, {0, 0}},      {1, "alice", 4, {0, 0}}, {3, "alice", 3, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.session) + "/" + c.name + "/" +
                 std::to_string(c.channel));
    EXPECT_EQ(collector->readClientCounters(c.session, c.name, c.channel),
              c.counts);
  }
  EXPECT_EQ(collector->readChannelCounters(9, 9), Counts(0, 0));
}

TEST_F(StatsCollectorTest, ConcurrentCountingLosesNothing) {
  auto collector = makeCollector();
  constexpr int kThreads = 4;
  constexpr int kFrames = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&collector, t] {
      // Four threads share two names, so threads 0 and 2 contend for the same client entries, and
      // all four contend for the same channel entries.
      const std::string name = "client-" + std::to_string(t % 2);
      for (int i = 0; i < kFrames; ++i) {
        collector->recordPublish(1, static_cast<uint32_t>(i % 3), name);
        collector->recordDelivery(1, static_cast<uint32_t>(i % 3), name);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  uint64_t total = 0;
  for (uint32_t channel = 0; channel < 3; ++channel) {
    total += collector->readChannelCounters(1, channel).first;
    // Every publish is paired with a delivery on the same channel, so a lost update on either side
    // would show as a difference.
    EXPECT_EQ(collector->readChannelCounters(1, channel).first,
              collector->readChannelCounters(1, channel).second);
  }
  EXPECT_EQ(total, uint64_t{kThreads} * kFrames);
  uint64_t client_total = 0;
  for (uint32_t channel = 0; channel < 3; ++channel) {
    // Threads 0 and 2 use this name, so its share is 2 * 5000 = 10000 of the 20000 publishes.
    client_total += collector->readClientCounters(1, "client-0", channel).first;
  }
  EXPECT_EQ(client_total, uint64_t{kThreads / 2} * kFrames);
}

// Order and duplicates are kept as given, an empty list still prints its brackets, and the largest
// uint32_t must not turn negative.
TEST(StatsCollectorFormatTest, JoinChannelText) {
  const struct {
    std::vector<uint32_t> publish;
    std::vector<uint32_t> subscribe;
    const char* text;
  } cases[] = {
      {{1, 2}, {3}, "[1,2],[3]"},
      {{}, {}, "[],[]"},
      {{7}, {}, "[7],[]"},
      {{}, {4, 4}, "[],[4,4]"},
      {{4294967295u, 0}, {10}, "[4294967295,0],[10]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StatsCollector::formatJoinChannels(c.publish, c.subscribe),
              c.text);
  }
}

// Both channel lists go into publish_channels as one text, while subscribe_channels reads back as
// NULL. The apostrophe in the name must survive the insert, and an empty name with no channels
// still makes a row.
TEST_F(StatsCollectorTest, JoinWritesOneEventRow) {
  auto collector = makeCollector();
  now_ = 1234;
  collector->recordClientJoin(5, "o'neil", {1, 2}, {3});
  collector->recordClientJoin(5, "", {}, {});
  DatabaseReader db = written();
  EXPECT_EQ(
      db.rows("SELECT event_type, session_id, client_name, "
              "publish_channels, subscribe_channels, timestamp "
              "FROM session_events ORDER BY id"),
      (std::vector<Row>{{"join", "5", "o'neil", "[1,2],[3]", "NULL", "1234"},
                        {"join", "5", "", "[],[]", "NULL", "1234"}}));
}

TEST_F(StatsCollectorTest, CycleWritesSnapshotsWithServerWideTotals) {
  join(1, "alice", {1}, {2});
  join(1, "bob", {2}, {1});
  join(2, "carol", {5}, {});
  // Queues a real frame without telling the collector. It shows up as queue_size 1, whereas the
  // message columns come only from the record calls below.
  manager_.findChannel(1, 1)->enqueue("alice", "frame");
  auto collector = makeCollector();
  for (int i = 0; i < 3; ++i) collector->recordPublish(1, 1, "alice");
  collector->recordDelivery(1, 1, "bob");
  collector->recordDelivery(1, 1, "bob");
  collector->recordPublish(2, 5, "carol");
  collector->recordPublish(9, 9, "ghost");  // a session that is gone

  now_ = 1700000100;
  collector->collectOnce();

  DatabaseReader db = written();
  // Both sessions carry the same totals, because these are sums over the whole server: 3 + 1 + 1 =
  // 5 in, including the frame of session 9, and 2 out. Session 9 itself gets no row, as the
  // manager does not know it.
  EXPECT_EQ(db.rows("SELECT snapshot_time, session_id, client_count, "
                    "channel_count, total_messages_in, total_messages_out "
                    "FROM session_snapshots ORDER BY id"),
            (std::vector<Row>{{"1700000100", "1", "2", "2", "5", "2"},
                              {"1700000100", "2", "1", "1", "5", "2"}}));
  EXPECT_EQ(
      db.rows("SELECT snapshot_time, session_id, channel_id, "
              "publisher_count, subscriber_count, queue_size, "
              "messages_enqueued, messages_consumed "
              "FROM channel_snapshots ORDER BY id"),
      (std::vector<Row>{{"1700000100", "1", "1", "1", "1", "1", "3", "2"},
                        {"1700000100", "1", "2", "1", "1", "0", "0", "0"},
                        {"1700000100", "2", "5", "1", "0", "0", "1", "0"}}));
  EXPECT_EQ(collector->cycleCount(), 1u);
}

TEST_F(StatsCollectorTest, CycleWithoutSessionsWritesNoRows) {
  auto collector = makeCollector();
  // Counters alone do not produce rows; the snapshots follow the sessions the manager holds, and
  // none has been joined here.
  collector->recordPublish(4, 1, "x");
  collector->collectOnce();
  DatabaseReader db = written();
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM session_snapshots"), "0");
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM channel_snapshots"), "0");
}

// Gives `name` one pause (999 cycles: the other publisher sent nothing) by
// passing the default window of 10 frames.
void triggerPause(SessionManager& manager, uint32_t session_id,
                  const std::string& name) {
  FlowControlAction action;
  // Ten frames fill the window and the eleventh goes past it, so only the action from the last
  // round is checked.
  for (int i = 0; i < 11; ++i) {
    manager.countPublished(session_id, name);
    action = manager.computeFlowControl(session_id, name);
  }
  ASSERT_EQ(action.action(), FlowControlAction::PAUSE_CYCLES);
}

TEST_F(StatsCollectorTest, CycleResetsCountersAndFlowControlStats) {
  join(1, "alice", {1}, {});
  join(1, "bob", {1}, {});
  triggerPause(manager_, 1, "alice");
  auto collector = makeCollector();
  collector->recordPublish(1, 1, "alice");
  collector->recordDelivery(1, 1, "bob");
  // Session 8 was never joined, yet its counter must be cleared by the cycle like the others.
  collector->recordPublish(8, 2, "gone");

  collector->collectOnce();

  EXPECT_EQ(collector->readChannelCounters(1, 1), Counts(0, 0));
  EXPECT_EQ(collector->readChannelCounters(8, 2), Counts(0, 0));
  EXPECT_EQ(collector->readClientCounters(1, "alice", 1), Counts(0, 0));
  EXPECT_EQ(collector->readClientCounters(1, "bob", 1), Counts(0, 0));
  const std::optional<FlowControlStats> flow =
      manager_.findFlowControlStats(1, "alice");
  ASSERT_TRUE(flow.has_value());
  EXPECT_EQ(flow->trigger_count, 0u);
  EXPECT_EQ(flow->max_pause_cycles, 0u);
  // The minimum goes back to the largest uint32_t, so that the next pause, however long, becomes
  // the new minimum.
  EXPECT_EQ(flow->min_pause_cycles, 4294967295u);
  EXPECT_EQ(flow->total_pause_cycles, 0u);

  // The entries stay and count again in the next interval.
  collector->recordPublish(1, 1, "alice");
  now_ = 1700000200;
  collector->collectOnce();
  DatabaseReader db = written();
  // Only the one new publish counts. Had the first interval's figures survived, this row would
  // read 3 in and 1 out.
  EXPECT_EQ(db.rows("SELECT total_messages_in, total_messages_out FROM "
                    "session_snapshots WHERE snapshot_time = 1700000200"),
            (std::vector<Row>{{"1", "0"}}));
}

// The expected text holds the counts and pause figures of the interval, which would all be gone if
// the reset came first. The collector has no writer here, so the report must work without a
// database.
TEST_F(StatsCollectorTest, CyclePrintsTheReportBeforeTheReset) {
  config_.stats.console_output = true;
  config_.stats.stats_interval_seconds = 10;
  join(1, "alice", {1}, {2});
  join(1, "bob", {2}, {1});
  triggerPause(manager_, 1, "alice");
  auto collector = makeCollector(/*with_storage=*/false);
  for (int i = 0; i < 25; ++i) collector->recordPublish(1, 1, "alice");
  collector->recordDelivery(1, 1, "bob");
  // Raises the server total to 26 while alice's own line stays at 25.
  collector->recordPublish(1, 1, "");

  const std::string out = captureOutput([&] { collector->collectOnce(); }).out;

  // The border character takes several bytes in UTF-8, so it is appended as a string; the
  // std::string fill constructor repeats only a single char.
  std::string bar;
  for (int i = 0; i < 59; ++i) bar += "═";
  // The time goes through the report's own formatter, so the test passes in any time zone. Pauses
  // are kept per client, so alice's figures repeat under both her channels, and bob, never paused,
  // has no such line. The throughput divides by the configured ten seconds: 26 / 10 = 2.6 in and 1
  // / 10 = 0.1 out.
  const std::vector<std::string> expected = {
      "",
      "╔" + bar + "╗",
      "║ [KavoMesh Stats] " + StatsReport::formatLocalTime(now_) +
          std::string(26, ' ') + "║",
      "║ Sessions: 1 active | Total: 26 msg/in, 1 msg/out",
      "╠" + bar + "╣",
      "║ 📌 Session 1 (2 clients, 2 channels)",
      "║   ├─ 📱 alice",
      "║      ├─ Channel 1 (PUB): 25 in → 0 out",
      "║      │  ⏸️  Flow Control: 1 triggers, max=999, min=999, "
      "avg=999.0",
      "║      └─ Channel 2 (SUB): 0 in → 0 out",
      "║         ⏸️  Flow Control: 1 triggers, max=999, min=999, "
      "avg=999.0",
      "║   └─ 📱 bob",
      "║      ├─ Channel 1 (SUB): 0 in → 1 out",
      "║      └─ Channel 2 (PUB): 0 in → 0 out",
      "║",
      "╠" + bar + "╣",
      "║ ⏱️  Cycle: 10s | Throughput: 2.6 in/s, 0.1 out/s",
      "╚" + bar + "╝",
  };
  EXPECT_EQ(test::splitLines(out), expected);
}

TEST_F(StatsCollectorTest, IdleReportHasNoCycleLine) {
  config_.stats.console_output = true;
  auto collector = makeCollector();
  const std::vector<std::string> lines =
      test::splitLines(captureOutput([&] { collector->printReport(); }).out);
  // An assertion rather than an expectation, since the lines are indexed below. The title line is
  // left unchecked because it contains the time.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[3], "║ Sessions: 0 active | Total: 0 msg/in, 0 msg/out");
  EXPECT_EQ(lines[4], "║ (idle)");
}

TEST_F(StatsCollectorTest, StartAndStopPrintTheirLinesOnce) {
  config_.stats.stats_interval_seconds = 3600;
  auto collector = makeCollector(/*with_storage=*/false);
  test::OutputCapture capture;
  collector->start();
  collector->start();  // already running: nothing
  // With an hour between cycles, reaching one this soon shows that the first cycle runs before the
  // first wait.
  ASSERT_TRUE(eventually([&] { return collector->cycleCount() == 1; }));
  // Stop wakes the thread from its hour-long wait.
  collector->stop();
  // Capture ends while the collector is still alive, so whatever its destructor prints is not part
  // of the comparison.
  const std::string out = capture.finish().out;
  EXPECT_EQ(out,
            "📊 Stats collector started (interval: 3600s)\n"
            "📊 Stats collector stopped\n");
  // Still one: stopping does not add a final cycle.
  EXPECT_EQ(collector->cycleCount(), 1u);
  EXPECT_FALSE(collector->isRunning());
}

TEST_F(StatsCollectorTest, DestructorStopsAndPrintsTheStoppedLine) {
  config_.stats.stats_interval_seconds = 3600;
  test::OutputCapture capture;
  { makeCollector(/*with_storage=*/false); }
  {
    auto running = makeCollector(/*with_storage=*/false);
    running->start();
  }
  // The first line comes from the collector that was never started; its destructor prints the
  // stopped line all the same.
  EXPECT_EQ(capture.finish().out,
            "📊 Stats collector stopped\n"
            "📊 Stats collector started (interval: 3600s)\n"
            "📊 Stats collector stopped\n");
}

TEST(StatsCollectorIntervalTest, IntervalBelowOneSecondIsOneSecond) {
  // Zero and negative settings are raised to one second, and larger ones are only converted: 7
  // becomes 7000000 microseconds.
  const struct {
    int32_t configured;
    int64_t micros;
  } cases[] = {{-3, 1000000}, {0, 1000000}, {1, 1000000}, {7, 7000000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    EXPECT_EQ(StatsCollector::cycleIntervalMicros(c.configured), c.micros);
  }
}

TEST_F(StatsCollectorTest, ZeroIntervalWaitsASecondButPrintsZero) {
  config_.stats.stats_interval_seconds = 0;
  auto collector = makeCollector(/*with_storage=*/false);
  const test::CapturedOutput output = test::captureOutput([&] {
    const auto started = std::chrono::steady_clock::now();
    collector->start();
    // Two cycles have exactly one wait between them, so the time since before start must cover at
    // least that full second.
    EXPECT_TRUE(eventually([&] { return collector->cycleCount() >= 2; }));
    // A lower bound only: a slow machine makes the gap longer, never shorter.
    EXPECT_GE(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(1000));
    collector->stop();
  });
  // The line shows the configured value, not the one second actually waited.
  EXPECT_EQ(test::splitLines(output.out).front(),
            "📊 Stats collector started (interval: 0s)");
}

TEST_F(StatsCollectorTest, StopDuringACycleLetsItFinishAndStartsNoOther) {
  config_.stats.stats_interval_seconds = 0;  // no wait between cycles
  std::atomic<bool> in_cycle{false};
  std::atomic<bool> release{false};
  // The clock doubles as a gate: it announces that a cycle has begun and then holds it until
  // released. Both flags are declared before the collector, so they outlive its thread.
  StatsCollector collector(manager_, nullptr, config_.stats, [&] {
    in_cycle = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return int64_t{1700000000};
  });
  test::OutputCapture capture;
  collector.start();
  EXPECT_TRUE(eventually([&] { return in_cycle.load(); }));
  // Stop has to run on another thread, because it waits for the held cycle and this thread is the
  // one that releases it.
  std::thread stopper([&] { collector.stop(); });
  // The cycle is held inside its clock call until stop has cleared the flag.
  EXPECT_TRUE(eventually([&] { return !collector.isRunning(); }));
  // Released only after the running flag is down, so the thread finds it cleared when the cycle
  // ends. The checks above do not return early on failure, because this release and the join must
  // still happen.
  release = true;
  stopper.join();
  capture.finish();
  // The held cycle was completed and counted, and no second one followed.
  EXPECT_EQ(collector.cycleCount(), 1u);
}

}  // namespace
}  // namespace kavo
