#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "e2e/relay_test_server.h"
#include "support/database_reader.h"
#include "support/join_request.h"

namespace kavo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// The first row of `sql` as integers.
std::vector<int64_t> integersOf(const DatabaseReader& db,
                                const std::string& sql) {
  std::vector<int64_t> values;
  const std::vector<Row> rows = db.rows(sql);
  if (rows.empty()) return values;
  for (const std::string& text : rows[0]) values.push_back(std::stoll(text));
  return values;
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// How many statistics reports the server has printed so far: every cycle
// prints one, and its bottom-left corner only appears there.
size_t reportsPrinted(const TestProcess& process) {
  return countOf(process.out(), "╚");
}

// Waits until the server has printed `count` reports.
bool waitForReports(const TestProcess& process, size_t count) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (reportsPrinted(process) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A server in statistics mode (switched on from the command line) whose
// database lives in the test's temporary directory.
class StatsDatabaseTest : public ::testing::Test {
 protected:
  RelayTestServer::Options statsOptions(const std::string& extra_stats,
                                        const std::string& session) {
    RelayTestServer::Options options;
    options.stats_members = "\"db_dir\": \"" + db_dir_.path() +
                            "/stats\", \"stats_interval_seconds\": 1" +
                            extra_stats;
    options.session_members = session;
    options.extra_args = {"--enable-stats", "true"};
    return options;
  }
  std::string databasePath() const {
    return db_dir_.path() + "/stats/kavo_stats.db";
  }

  TempDir db_dir_;
};

TEST_F(StatsDatabaseTest, RecordsEveryJoinRefusedOnesToo) {
  RelayTestServer server(statsOptions("", ""));
  ASSERT_TRUE(server.waitStarted()) << server.process().err();
  EXPECT_THAT(server.process().out(), HasSubstr("📊 Stats recording enabled\n"));
  EXPECT_THAT(server.process().out(),
              HasSubstr("📊 Stats collector started (interval: 1s)\n"));

  ASSERT_TRUE(server.join(200, "alice", {1}, {}).success());
  JoinSessionRequest refused = joinRequest(200, "bob", {}, {1});
  refused.set_control_mode("sync");
  EXPECT_FALSE(server.join(refused).success());
  ASSERT_TRUE(server.join(200, "carol", {}, {1}).success());

  // Join rows are written by the handler before it answers.
  EXPECT_THAT(DatabaseReader(databasePath())
                  .rows("SELECT event_type, session_id, client_name, "
                        "publish_channels, subscribe_channels "
                        "FROM session_events ORDER BY id"),
              ElementsAre(Row{"join", "200", "alice", "[1],[]", "NULL"},
                          Row{"join", "200", "bob", "[],[1]", "NULL"},
                          Row{"join", "200", "carol", "[],[1]", "NULL"}));
}

TEST_F(StatsDatabaseTest, SnapshotsCountEveryFrameOnce) {
  const int64_t started = nowSeconds();
  RelayTestServer server(statsOptions("", ""));
  ASSERT_TRUE(server.waitStarted()) << server.process().err();
  const TestProcess& process = server.process();
  const DatabaseReader db(databasePath());

  // Counts are per interval, so their sums over the snapshots cover every
  // frame once. A count that lands between a cycle's snapshot and its reset
  // is wiped by the reset, as the collector is built, and no client can see
  // where a cycle falls. So the frames travel right after a cycle ended,
  // and a round whose sums still fall short was cut by the next cycle and
  // runs again in a fresh session. A frame never counted, or counted twice,
  // fails every round.
  uint32_t session = 0;
  std::vector<Row> sums;
  for (int round = 0; round < 3 && sums != std::vector<Row>{{"3", "3"}};
       ++round) {
    SCOPED_TRACE(round);
    session = 201 + round;
    ASSERT_TRUE(server.join(session, "alice", {1}, {}).success());
    ASSERT_TRUE(server.join(session, "carol", {}, {1}).success());
    ASSERT_TRUE(waitForReports(process, reportsPrinted(process) + 1));
    for (uint64_t seq = 1; seq <= 3; ++seq) {
      ASSERT_TRUE(server.publish(session, 1, "alice", seq).success());
    }
    // A refused publish is not counted.
    EXPECT_FALSE(server.publish(session, 1, "carol", 9).success());
    EXPECT_EQ(server.subscribe(session, 1, "carol").frames_size(), 3);
    // Every count made so far is in a cycle that has ended two cycles on.
    ASSERT_TRUE(waitForReports(process, reportsPrinted(process) + 2));
    sums = db.rows(
        "SELECT SUM(messages_enqueued), SUM(messages_consumed) "
        "FROM channel_snapshots WHERE session_id = " +
        std::to_string(session) + " AND channel_id = 1");
    ASSERT_EQ(sums.size(), 1u);
    ASSERT_LE(std::stoi(sums[0][0]), 3);
    ASSERT_LE(std::stoi(sums[0][1]), 3);
  }
  EXPECT_EQ(sums, (std::vector<Row>{{"3", "3"}}));

  EXPECT_EQ(db.rows("SELECT DISTINCT client_count, channel_count FROM "
                    "session_snapshots WHERE session_id = " +
                    std::to_string(session)),
            (std::vector<Row>{{"2", "1"}}));
  const std::vector<int64_t> times = integersOf(
      db,
      "SELECT MIN(snapshot_time), MAX(snapshot_time) FROM session_snapshots");
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(times[0], started);  // whole seconds, not microseconds
  EXPECT_LE(times[1], nowSeconds());
}

// Watches a real idle session disappear: the idle timeout of 10 s is the
// smallest there is, so this test takes about 11 s.
TEST_F(StatsDatabaseTest, IdleSessionIsRemovedAndRecorded) {
  RelayTestServer server(statsOptions(
      "",
      "\"idle_timeout_seconds\": 10, \"cleanup_check_interval_seconds\": 1"));
  ASSERT_TRUE(server.waitStarted()) << server.process().err();
  EXPECT_THAT(server.process().out(),
              HasSubstr("🧹 Session cleanup enabled (idle timeout: 10s, "
                        "check interval: 1s)\n"));
  const int64_t joined_us =
      std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  ASSERT_TRUE(server.join(300, "alice", {1, 2}, {}).success());
  ASSERT_TRUE(server.join(300, "bob", {}, {1}).success());

  ASSERT_TRUE(server.process().waitForOut(" cleaned (idle for ",
                                          std::chrono::seconds(60)))
      << server.process().out();
  EXPECT_EQ(server.channelInfo(300, 0).error(), "Session not found");

  const DatabaseReader db(databasePath());
  EXPECT_EQ(db.rows("SELECT session_id, client_count, channel_count, reason "
                    "FROM session_cleanup"),
            (std::vector<Row>{{"300", "2", "2", "idle_timeout"}}));
  const std::vector<int64_t> times = integersOf(
      db, "SELECT created_at, last_activity, cleaned_at FROM session_cleanup");
  ASSERT_EQ(times.size(), 3u);
  const int64_t created = times[0], last = times[1], cleaned = times[2];
  // Microseconds: within a few seconds of the join, and removed only after
  // more than 10 s of idleness, within the test's wait.
  EXPECT_GE(created, joined_us - 2'000'000);
  EXPECT_LE(created, last);
  EXPECT_GT(cleaned - last, 10'000'000);
  EXPECT_LT(cleaned - last, 70'000'000);
  // The printed idle time is the recorded one in whole seconds.
  EXPECT_THAT(server.process().out(),
              HasSubstr("[Session Cleanup] Session 300 cleaned (idle for " +
                        std::to_string((cleaned - last) / 1'000'000) +
                        "s, clients: 2, channels: 2)\n"));
}

TEST_F(StatsDatabaseTest, FailedStartStillStopsBothThreads) {
  // Hold the port so that the server cannot listen on it.
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)),
            0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  ASSERT_EQ(::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len),
            0);

  RelayTestServer::Options options =
      statsOptions("", "\"cleanup_check_interval_seconds\": 60");
  options.port = ntohs(addr.sin_port);
  RelayTestServer server(options);
  const int status = server.process().waitExit(std::chrono::seconds(60));
  ::close(blocker);

  EXPECT_EQ(status, 1) << server.process().err();
  EXPECT_THAT(server.process().err(),
              HasSubstr("Failed to start gRPC server\n"));
  const std::string out = server.process().out();
  const auto started = out.find("📊 Stats collector started (interval: 1s)\n");
  const auto cleanup = out.find("🧹 Session cleanup enabled");
  const auto stopped = out.find("📊 Stats collector stopped\n");
  ASSERT_NE(started, std::string::npos) << out;
  ASSERT_NE(cleanup, std::string::npos) << out;
  ASSERT_NE(stopped, std::string::npos) << out;
  EXPECT_LT(started, cleanup);
  EXPECT_LT(cleanup, stopped);
}

}  // namespace
}  // namespace kavo::test
