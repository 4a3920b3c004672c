#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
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

  // Join rows are queued by the handler and written by the server's
  // writer thread shortly after.
  const std::vector<Row> joins = {{"join", "200", "alice", "[1],[]", "NULL"},
                                  {"join", "200", "bob", "[],[1]", "NULL"},
                                  {"join", "200", "carol", "[],[1]", "NULL"}};
  EXPECT_EQ(DatabaseReader(databasePath())
                .waitForRows("SELECT event_type, session_id, client_name, "
                             "publish_channels, subscribe_channels "
                             "FROM session_events ORDER BY id",
                             joins),
            joins);
}

TEST_F(StatsDatabaseTest, SnapshotsCountEveryFrameOnce) {
  const int64_t started = nowSeconds();
  RelayTestServer server(statsOptions("", ""));
  ASSERT_TRUE(server.waitStarted()) << server.process().err();
  const TestProcess& process = server.process();
  const DatabaseReader db(databasePath());

  // Counts are per interval, so their sums over the snapshots cover every
  // frame once.
  const uint32_t session = 201;
  ASSERT_TRUE(server.join(session, "alice", {1}, {}).success());
  ASSERT_TRUE(server.join(session, "carol", {}, {1}).success());
  for (uint64_t seq = 1; seq <= 3; ++seq) {
    ASSERT_TRUE(server.publish(session, 1, "alice", seq).success());
  }
  // A refused publish is not counted.
  EXPECT_FALSE(server.publish(session, 1, "carol", 9).success());
  EXPECT_EQ(server.subscribe(session, 1, "carol").frames_size(), 3);
  // Every count made so far is in a cycle that has ended two cycles on.
  ASSERT_TRUE(waitForReports(process, reportsPrinted(process) + 2));
  EXPECT_EQ(db.waitForRows("SELECT SUM(messages_enqueued), "
                           "SUM(messages_consumed) FROM channel_snapshots "
                           "WHERE session_id = 201 AND channel_id = 1",
                           {{"3", "3"}}),
            (std::vector<Row>{{"3", "3"}}));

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

// The number after `label` on `line`, or -1 when the label is not there.
int64_t numberAfter(const std::string& line, const std::string& label) {
  const auto at = line.find(label);
  if (at == std::string::npos) return -1;
  return std::stoll(line.substr(at + label.size()));
}

// Per report that shows session 400: (alice's frames in on channel 1, bob's
// frames out on channel 1), in the order printed.
std::vector<Row> reportCounts(const std::string& out) {
  std::vector<Row> counts;
  int64_t in = -1;
  for (const std::string& line : splitLines(out)) {
    if (line.rfind("║ 📌 Session 400 ", 0) == 0) in = -1;
    const int64_t published = numberAfter(line, "Channel 1 (PUB): ");
    if (published >= 0) in = published;
    if (line.find("Channel 1 (SUB): 0 in → ") != std::string::npos && in >= 0) {
      counts.push_back(
          {std::to_string(in), std::to_string(numberAfter(line, " in → "))});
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

// Frames travel while cycles come and go, with no regard for where a cycle
// falls: every frame is counted in exactly one cycle, and each cycle's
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

  const DatabaseReader db(databasePath());
  const std::vector<Row> all = {
      {std::to_string(kFrames), std::to_string(kFrames)}};
  EXPECT_EQ(db.waitForRows("SELECT SUM(messages_enqueued), "
                           "SUM(messages_consumed) FROM channel_snapshots "
                           "WHERE session_id = 400 AND channel_id = 1",
                           all),
            all);
  // Each session row carries the server-wide totals of its cycle.
  EXPECT_EQ(db.rows("SELECT SUM(total_messages_in), SUM(total_messages_out) "
                    "FROM session_snapshots WHERE session_id = 400"),
            all);

  // The report of a cycle is printed before its rows are written.
  const std::vector<Row> rows = db.rows(
      "SELECT messages_enqueued, messages_consumed FROM "
      "channel_snapshots WHERE session_id = 400 ORDER BY id");
  std::vector<Row> reports = reportCounts(server.process().out());
  ASSERT_GE(rows.size(), 3u);  // the frames spread over several cycles
  ASSERT_GE(reports.size(), rows.size());
  reports.resize(rows.size());
  EXPECT_EQ(reports, rows);
  EXPECT_EQ(sumOfReportTotals(server.process().out()), kFrames);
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
      writeDatabase(databasePath(),
                    "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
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
    EXPECT_EQ(
        DatabaseReader(databasePath())
            .waitForRows("SELECT client_name FROM session_events", {{"alice"}}),
        (std::vector<Row>{{"alice"}}));
  }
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
