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
#include "support/database_rows.h"

namespace kavo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Polls `sql` until its rows equal `expected`; returns the last rows read.
std::vector<std::string> waitForRows(const std::string& path,
                                     const std::string& sql,
                                     const std::vector<std::string>& expected,
                                     std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> rows = queryRows(path, sql);
  while (rows != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rows = queryRows(path, sql);
  }
  return rows;
}

// The integer columns of the first row of `sql`.
std::vector<int64_t> queryIntegers(const std::string& path,
                                   const std::string& sql) {
  std::vector<int64_t> values;
  const std::vector<std::string> rows = queryRows(path, sql);
  if (rows.empty()) return values;
  std::string::size_type start = 0;
  while (start <= rows[0].size()) {
    auto end = rows[0].find('|', start);
    if (end == std::string::npos) end = rows[0].size();
    values.push_back(std::stoll(rows[0].substr(start, end - start)));
    start = end + 1;
  }
  return values;
}

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

size_t countOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// Waits until the server has printed one more report than it had so far, so
// that the caller acts right after a cycle's reset, a whole interval away
// from the next cycle.
bool waitForCycleEnd(TestProcess& process) {
  const std::string bottom = "╚";  // the report's bottom-left corner
  const size_t seen = countOf(process.out(), bottom);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (countOf(process.out(), bottom) > seen) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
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

TEST_F(StatsDatabaseTest, RecordsJoinsAndCountsFramesInSnapshots) {
  const int64_t started = nowSeconds();
  RelayTestServer server(statsOptions("", ""));
  ASSERT_TRUE(server.waitStarted()) << server.process().err();
  EXPECT_THAT(server.process().out(), HasSubstr("📊 Stats recording enabled\n"));
  EXPECT_THAT(server.process().out(),
              HasSubstr("📊 Stats collector started (interval: 1s)\n"));

  ASSERT_TRUE(server.join(200, "alice", {1}, {}).success());
  JoinSessionRequest refused;
  refused.set_session_id(200);
  refused.set_client_name("bob");
  refused.set_control_mode("sync");
  refused.add_subscribe_channels()->set_channel_id(1);
  EXPECT_FALSE(server.join(refused).success());
  ASSERT_TRUE(server.join(200, "carol", {}, {1}).success());
  // A count that lands between a cycle's snapshot and its reset belongs to
  // no interval, so the frames travel right after a cycle has ended.
  ASSERT_TRUE(waitForCycleEnd(server.process()));
  for (uint64_t seq = 1; seq <= 3; ++seq) {
    ASSERT_TRUE(server.publish(200, 1, "alice", seq).success());
  }
  // A refused publish is not counted.
  EXPECT_FALSE(server.publish(200, 1, "carol", 9).success());
  EXPECT_EQ(server.subscribe(200, 1, "carol").frames_size(), 3);

  EXPECT_THAT(
      queryRows(databasePath(),
                "SELECT event_type, session_id, client_name, "
                "publish_channels, subscribe_channels FROM session_events "
                "ORDER BY id"),
      ElementsAre("join|200|alice|[1],[]|NULL", "join|200|bob|[],[1]|NULL",
                  "join|200|carol|[],[1]|NULL"));

  // Counts are per interval: their sums over the snapshots cover every
  // frame once.
  EXPECT_THAT(waitForRows(databasePath(),
                          "SELECT SUM(messages_enqueued), "
                          "SUM(messages_consumed) FROM channel_snapshots "
                          "WHERE session_id = 200 AND channel_id = 1",
                          {"3|3"}, std::chrono::seconds(20)),
              ElementsAre("3|3"));
  EXPECT_THAT(queryRows(databasePath(),
                        "SELECT DISTINCT client_count, channel_count FROM "
                        "session_snapshots WHERE session_id = 200"),
              ElementsAre("2|1"));
  const std::vector<int64_t> times = queryIntegers(
      databasePath(),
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

  ASSERT_TRUE(server.process().waitForOut(
      "[Session Cleanup] Session 300 cleaned (idle for ",
      std::chrono::seconds(40)))
      << server.process().out();
  EXPECT_THAT(server.process().out(),
              testing::ContainsRegex(
                  "\\[Session Cleanup\\] Session 300 cleaned \\(idle for "
                  "1[01]s, clients: 2, channels: 2\\)\n"));
  EXPECT_EQ(server.channelInfo(300, 0).error(), "Session not found");

  EXPECT_THAT(queryRows(databasePath(),
                        "SELECT session_id, client_count, channel_count, "
                        "reason FROM session_cleanup"),
              ElementsAre("300|2|2|idle_timeout"));
  const std::vector<int64_t> times = queryIntegers(
      databasePath(),
      "SELECT created_at, last_activity, cleaned_at FROM session_cleanup");
  ASSERT_EQ(times.size(), 3u);
  const int64_t created = times[0], last = times[1], cleaned = times[2];
  // Microseconds: within a few seconds of the join, and removed only after
  // more than 10 s of idleness.
  EXPECT_GE(created, joined_us - 2'000'000);
  EXPECT_LE(created, last);
  EXPECT_GT(cleaned - last, 10'000'000);
  EXPECT_LT(cleaned - last, 20'000'000);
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
