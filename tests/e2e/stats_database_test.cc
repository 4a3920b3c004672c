#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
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
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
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

  // Rows are written by the server's writer thread, shortly after the call.
  EXPECT_THAT(
      waitForRows(databasePath(),
                  "SELECT event_type, session_id, client_name, "
                  "publish_channels, subscribe_channels FROM session_events "
                  "ORDER BY id",
                  {"join|200|alice|[1],[]|NULL", "join|200|bob|[],[1]|NULL",
                   "join|200|carol|[],[1]|NULL"},
                  std::chrono::seconds(20)),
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

// The number after `label` on `line`, or -1 when the label is not there.
int64_t numberAfter(const std::string& line, const std::string& label) {
  const auto at = line.find(label);
  if (at == std::string::npos) return -1;
  return std::stoll(line.substr(at + label.size()));
}

// Per report that shows session 400: (alice's frames in on channel 1, bob's
// frames out on channel 1), in the order printed.
std::vector<std::string> reportCounts(const std::string& out) {
  std::vector<std::string> counts;
  int64_t in = -1;
  for (const std::string& line : splitLines(out)) {
    if (line.rfind("║ 📌 Session 400 ", 0) == 0) in = -1;
    const int64_t published = numberAfter(line, "Channel 1 (PUB): ");
    if (published >= 0) in = published;
    const auto arrow = line.find("Channel 1 (SUB): 0 in → ");
    if (arrow != std::string::npos && in >= 0) {
      counts.push_back(std::to_string(in) + "|" +
                       std::to_string(numberAfter(line, " in → ")));
    }
  }
  return counts;
}

int64_t sumOfReportTotals(const std::string& out) {
  int64_t total = 0;
  for (const std::string& line : splitLines(out)) {
    const int64_t value = numberAfter(line, " active | Total: ");
    if (value > 0) total += value;
  }
  return total;
}

// Frames travel while cycles come and go, without waiting for a cycle's
// end: every frame is counted in exactly one cycle, and each cycle's
// database row and report show the same numbers.
TEST_F(StatsDatabaseTest, CountsOverSeveralCyclesEqualTheTrafficExactly) {
  RelayTestServer server(statsOptions("", ""));
  ASSERT_TRUE(server.waitStarted()) << server.process().err();
  ASSERT_TRUE(server.join(400, "alice", {1}, {}).success());
  ASSERT_TRUE(server.join(400, "bob", {}, {1}).success());

  constexpr int kFrames = 450;
  std::thread publisher([&] {
    for (int seq = 1; seq <= kFrames; ++seq) {
      EXPECT_TRUE(server.publish(400, 1, "alice", seq).success());
      std::this_thread::sleep_for(std::chrono::milliseconds(6));
    }
  });
  int received = 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (received < kFrames && std::chrono::steady_clock::now() < deadline) {
    received += server.subscribe(400, 1, "bob").frames_size();
  }
  publisher.join();
  ASSERT_EQ(received, kFrames);

  const std::string sums =
      "SELECT SUM(messages_enqueued), "
      "SUM(messages_consumed) FROM channel_snapshots "
      "WHERE session_id = 400 AND channel_id = 1";
  const std::string expected =
      std::to_string(kFrames) + "|" + std::to_string(kFrames);
  EXPECT_THAT(
      waitForRows(databasePath(), sums, {expected}, std::chrono::seconds(30)),
      ElementsAre(expected));
  // Each session row carries the server-wide totals of its cycle.
  EXPECT_THAT(queryRows(databasePath(),
                        "SELECT SUM(total_messages_in), "
                        "SUM(total_messages_out) FROM session_snapshots "
                        "WHERE session_id = 400"),
              ElementsAre(expected));

  std::vector<std::string> rows;
  std::vector<std::string> reports;
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rows = queryRows(databasePath(),
                     "SELECT messages_enqueued, messages_consumed FROM "
                     "channel_snapshots WHERE session_id = 400 ORDER BY id");
    reports = reportCounts(server.process().out());
  } while (reports.size() < rows.size() &&
           std::chrono::steady_clock::now() < until);
  // The frames spread over several cycles, and the report of every cycle
  // shows what its row holds.
  ASSERT_GE(rows.size(), 3u);
  ASSERT_GE(reports.size(), rows.size());
  reports.resize(rows.size());
  EXPECT_EQ(reports, rows);
  EXPECT_EQ(sumOfReportTotals(server.process().out()), kFrames);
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

// A database file the server cannot use is moved aside at start, and the
// statistics go to a fresh file instead of being lost without a word.
TEST_F(StatsDatabaseTest, UnusableDatabaseFileIsReplacedAtStart) {
  const struct {
    const char* name;
    bool forbid_writing;  // else: bytes that are no database at all
    const char* reason;
  } cases[] = {
      {"corrupt", false, "quick_check failed: "},
      {"read-only", true, "file is not writable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(db_dir_.path() + "/stats");
    std::filesystem::create_directories(db_dir_.path() + "/stats");
    if (c.forbid_writing) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(databasePath().c_str(), &db), SQLITE_OK);
      sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr,
                   nullptr, nullptr);
      sqlite3_close(db);
      std::fstream file(databasePath(),
                        std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(18);
      file.put(3);  // a file format write version SQLite refuses to write
    } else {
      std::ofstream(databasePath(), std::ios::binary) << std::string(4096, 'x');
    }

    RelayTestServer server(statsOptions("", ""));
    ASSERT_TRUE(server.waitStarted()) << server.process().err();
    const std::string out = server.process().out();
    EXPECT_THAT(out, HasSubstr(std::string("⚠️  Database file unusable (") +
                               c.reason));
    EXPECT_THAT(out, HasSubstr("📦 Database backup created: " + db_dir_.path() +
                               "/stats/kavo_stats_v"));
    EXPECT_THAT(
        out,
        HasSubstr("✅ Stats database initialized: " + databasePath() + "\n"));
    ASSERT_TRUE(server.join(500, "alice", {1}, {}).success());
    EXPECT_THAT(
        waitForRows(databasePath(), "SELECT client_name FROM session_events",
                    {"alice"}, std::chrono::seconds(20)),
        ElementsAre("alice"));
  }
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

  EXPECT_EQ(status, 0) << server.process().err();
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
