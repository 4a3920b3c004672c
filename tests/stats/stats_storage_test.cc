/*
 * Drives StatsStorage against real SQLite files in a temporary directory and reads the results
 * back through a separate connection. A typical test sets config_, calls open() to build and
 * initialize a storage while catching its console output, writes rows, calls close() and inspects
 * the file with DatabaseReader. The first half follows what initialize() does with the file it
 * finds: none, one with the same, an older or a newer schema version, one without schema_info, or
 * an unusable one. The second half covers refused writes, stored values and the session_cleanup
 * table, which appears only with the first cleanup record.
 */
#include "stats/stats_storage.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/database_reader.h"
#include "support/output_capture.h"
#include "support/test_process.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using test::DatabaseReader;
using test::Row;
using Output = test::CapturedOutput;
using test::captureOutput;

// Holds one storage at a time on a directory of its own. Members are destroyed in reverse order,
// so storage_ goes while config_ and dir_ still exist; declaring it earlier would break that.
class StatsStorageTest : public ::testing::Test {
 protected:
  StatsStorageTest() {
    config_.stats.enable_stats = true;
    // Two levels that do not exist yet, so a successful open() also shows that initialize()
    // creates missing parent directories.
    config_.stats.db_dir = dir_.path() + "/stats/nested";
  }

  std::string dbPath() const { return config_.stats.db_dir + "/kavo_stats.db"; }

  // Initializes a fresh storage on config_, keeping what it printed.
  bool open(Output* output = nullptr) {
    // Builds a new object each time, so settings changed in config_ before the call apply. The
    // assignment destroys the previous storage only after the new one is built, so tests that
    // restart on the same file call close() first.
    storage_ = std::make_unique<StatsStorage>(config_);
    bool ok = false;
    Output printed = captureOutput([&] { ok = storage_->initialize(); });
    if (output != nullptr) *output = printed;
    return ok;
  }

  void close() { storage_.reset(); }

  // The files in db_dir, without the write-ahead log and its index that
  // WAL mode keeps beside an open database.
  std::vector<std::string> dirEntries() const {
    std::vector<std::string> names;
    // Throws if the directory does not exist, and yields names in no fixed order, so a caller with
    // two entries searches rather than indexes.
    for (const auto& entry : fs::directory_iterator(config_.stats.db_dir)) {
      const std::string name = entry.path().filename().string();
      const std::string tail =
          name.size() > 4 ? name.substr(name.size() - 4) : "";
      if (tail != "-wal" && tail != "-shm") names.push_back(name);
    }
    return names;
  }

  test::TempDir dir_;
  Config config_;
  std::unique_ptr<StatsStorage> storage_;
};

TEST_F(StatsStorageTest, FirstStartCreatesDirectoryFileAndSeedsSchemaInfo) {
  // created_at is in whole seconds, so the row must lie between two clock readings taken around
  // open().
  const int64_t before = std::time(nullptr);
  Output output;
  ASSERT_TRUE(open(&output));
  const int64_t after = std::time(nullptr);

  EXPECT_EQ(output.out, "✅ Stats database initialized: " + dbPath() + "\n");
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(storage_->databasePath(), dbPath());
  ASSERT_TRUE(fs::is_regular_file(dbPath()));

  DatabaseReader db(dbPath());
  const std::vector<Row> info =
      db.rows("SELECT version, created_at, description FROM schema_info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0][0], "1");
  EXPECT_GE(std::stoll(info[0][1]), before);
  EXPECT_LE(std::stoll(info[0][1]), after);
  EXPECT_EQ(info[0][2], "Initial schema");
}

// Columns as SQLite reports them: name, declared type, not null, default,
// primary key position.
std::vector<Row> columnsOf(const DatabaseReader& db, const std::string& table) {
  return db.rows(
      "SELECT name, type, \"notnull\", dflt_value, pk "
      "FROM pragma_table_info('" +
      table + "') ORDER BY cid");
}

// The 0 for not null is right for a primary key: SQLite reports only a declared NOT NULL there.
const std::vector<Row> kIdColumn = {{"id", "INTEGER", "0", "NULL", "1"}};

std::vector<Row> withId(std::vector<Row> rest) {
  std::vector<Row> all = kIdColumn;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

TEST_F(StatsStorageTest, CreatesExactlyTheBaseSchema) {
  ASSERT_TRUE(open());
  close();
  DatabaseReader db(dbPath());

  // The filter drops sqlite_sequence, which SQLite adds by itself as soon as a table uses
  // AUTOINCREMENT. session_cleanup is absent because recordSessionCleanup creates it later.
  EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND "
                    "name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<Row>{{"channel_events"},
                              {"channel_snapshots"},
                              {"schema_info"},
                              {"session_events"},
                              {"session_snapshots"}}));

  struct TableCase {
    std::string table;
    std::vector<Row> columns;
  };
  const TableCase tables[] = {
      {"schema_info",
       {{"version", "INTEGER", "0", "NULL", "1"},
        {"created_at", "INTEGER", "1", "NULL", "0"},
        {"description", "TEXT", "0", "NULL", "0"}}},
      {"session_events",
       withId({{"event_type", "TEXT", "1", "NULL", "0"},
               {"session_id", "INTEGER", "1", "NULL", "0"},
               {"client_name", "TEXT", "1", "NULL", "0"},
               {"publish_channels", "TEXT", "0", "NULL", "0"},
               {"subscribe_channels", "TEXT", "0", "NULL", "0"},
               {"timestamp", "INTEGER", "1", "NULL", "0"},
               {"extra_info", "TEXT", "0", "NULL", "0"}})},
      {"channel_events", withId({{"event_type", "TEXT", "1", "NULL", "0"},
                                 {"session_id", "INTEGER", "1", "NULL", "0"},
                                 {"channel_id", "INTEGER", "1", "NULL", "0"},
                                 {"client_name", "TEXT", "0", "NULL", "0"},
                                 {"channel_type", "INTEGER", "0", "NULL", "0"},
                                 {"data_type", "INTEGER", "0", "NULL", "0"},
                                 {"timestamp", "INTEGER", "1", "NULL", "0"},
                                 {"extra_info", "TEXT", "0", "NULL", "0"}})},
      {"session_snapshots",
       withId({{"snapshot_time", "INTEGER", "1", "NULL", "0"},
               {"session_id", "INTEGER", "1", "NULL", "0"},
               {"client_count", "INTEGER", "1", "NULL", "0"},
               {"channel_count", "INTEGER", "1", "NULL", "0"},
               {"total_messages_in", "INTEGER", "0", "NULL", "0"},
               {"total_messages_out", "INTEGER", "0", "NULL", "0"},
               {"extra_stats", "TEXT", "0", "NULL", "0"}})},
      {"channel_snapshots",
       withId({{"snapshot_time", "INTEGER", "1", "NULL", "0"},
               {"session_id", "INTEGER", "1", "NULL", "0"},
               {"channel_id", "INTEGER", "1", "NULL", "0"},
               {"publisher_count", "INTEGER", "1", "NULL", "0"},
               {"subscriber_count", "INTEGER", "1", "NULL", "0"},
               {"queue_size", "INTEGER", "1", "NULL", "0"},
               {"messages_enqueued", "INTEGER", "0", "NULL", "0"},
               {"messages_consumed", "INTEGER", "0", "NULL", "0"},
               {"extra_stats", "TEXT", "0", "NULL", "0"}})},
  };
  for (const TableCase& c : tables) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(columnsOf(db, c.table), c.columns);
    const std::string sql = db.value(
        "SELECT sql FROM sqlite_master WHERE name = '" + c.table + "'");
    EXPECT_EQ(sql.find("AUTOINCREMENT") != std::string::npos,
              c.table != "schema_info")
        << sql;
  }

  // Joins each index to its columns, giving one row per index with the column names strung
  // together. Their order is part of the schema: an index on session_id,channel_id serves lookups
  // by session_id alone, but not by channel_id alone.
  EXPECT_EQ(
      db.rows("SELECT m.name, m.tbl_name, group_concat(i.name, ',') "
              "FROM sqlite_master m, pragma_index_info(m.name) i "
              "WHERE m.type = 'index' AND m.name NOT LIKE 'sqlite_%' "
              "GROUP BY m.name ORDER BY m.name"),
      (std::vector<Row>{
          {"idx_channel_events_session", "channel_events",
           "session_id,channel_id"},
          {"idx_channel_events_time", "channel_events", "timestamp"},
          {"idx_channel_snap_session", "channel_snapshots",
           "session_id,channel_id"},
          {"idx_channel_snap_time", "channel_snapshots", "snapshot_time"},
          {"idx_session_events_session", "session_events", "session_id"},
          {"idx_session_events_time", "session_events", "timestamp"},
          {"idx_session_snap_time", "session_snapshots", "snapshot_time"}}));
}

TEST_F(StatsStorageTest, RestartWithSameVersionKeepsRowsAndSchemaInfo) {
  ASSERT_TRUE(open());
  // This row is the evidence that the second open() reuses the file instead of replacing it.
  ASSERT_TRUE(storage_->insertSessionEvent("join", 4, "alice", "[],[]", 100));
  close();

  Output output;
  ASSERT_TRUE(open(&output));
  EXPECT_EQ(output.out, "✅ Stats database initialized: " + dbPath() + "\n");
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"kavo_stats.db"});
  close();

  DatabaseReader db(dbPath());
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM schema_info"), "1");
  EXPECT_EQ(db.value("SELECT client_name FROM session_events"), "alice");
}

TEST_F(StatsStorageTest, OlderVersionIsMovedToBackupAndFreshDatabaseCreated) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(storage_->insertSessionEvent("join", 4, "alice", "[],[]", 100));
  close();

  // Raising the configured version above the stored 1 is what makes the file count as old.
  config_.stats.schema_version = 2;
  const std::time_t before = std::time(nullptr);
  Output output;
  ASSERT_TRUE(open(&output));
  const std::time_t after = std::time(nullptr);

  const std::vector<std::string> entries = dirEntries();
  ASSERT_EQ(entries.size(), 2u);
  std::string backup_name;
  for (const std::string& name : entries) {
    if (name != "kavo_stats.db") backup_name = name;
  }
  // The backup is named after the old version and the local time of the
  // move, which lies between `before` and `after`.
  std::set<std::string> expected_names;
  // Both candidates collapse into one set entry when the clock did not tick in between; when it
  // did, either name is accepted.
  for (std::time_t t : {before, after}) {
    char stamp[32];
    std::tm parts{};
    localtime_r(&t, &parts);
    std::strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &parts);
    expected_names.insert(std::string("kavo_stats_v1_") + stamp + ".db.bak");
  }
  EXPECT_EQ(expected_names.count(backup_name), 1u) << backup_name;

  const std::string backup = config_.stats.db_dir + "/" + backup_name;
  EXPECT_EQ(output.out,
            "⚠️  Database schema version mismatch (v1 -> v2)\n"
            "📦 Database backup created: " +
                backup +
                "\n"
                "✅ Stats database initialized: " +
                dbPath() + "\n");
  EXPECT_EQ(output.err, "");
  close();

  // The backup is the complete old database, rows and version included, while the new file starts
  // at version 2 with no events.
  DatabaseReader old_db(backup);
  EXPECT_EQ(old_db.value("SELECT version FROM schema_info"), "1");
  EXPECT_EQ(old_db.value("SELECT COUNT(*) FROM session_events"), "1");
  DatabaseReader new_db(dbPath());
  EXPECT_EQ(new_db.rows("SELECT version FROM schema_info"),
            std::vector<Row>{{"2"}});
  EXPECT_EQ(new_db.value("SELECT COUNT(*) FROM session_events"), "0");
}

TEST_F(StatsStorageTest, NewerVersionIsUsedUnchanged) {
  config_.stats.schema_version = 3;
  ASSERT_TRUE(open());
  close();

  // Only a lower stored version triggers the move. Here 3 is stored and 2 is configured, so the
  // file stays, and so does its row with 3.
  config_.stats.schema_version = 2;
  Output output;
  ASSERT_TRUE(open(&output));
  EXPECT_EQ(output.out, "✅ Stats database initialized: " + dbPath() + "\n");
  EXPECT_EQ(storage_->readSchemaVersion(), 3);
  close();
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"kavo_stats.db"});
  DatabaseReader db(dbPath());
  EXPECT_EQ(db.rows("SELECT version FROM schema_info"),
            std::vector<Row>{{"3"}});
}

TEST_F(StatsStorageTest, FileWithoutSchemaInfoGetsTablesAndItsRow) {
  fs::create_directories(config_.stats.db_dir);
  test::writeDatabase(dbPath(),
                      "CREATE TABLE notes (text TEXT);"
                      "INSERT INTO notes VALUES ('kept');");
  // readSchemaVersion works on a storage that was never initialized. Its 0 means there is no
  // version to compare, not a very old one, so the file gets the tables added instead of being
  // moved to a backup.
  StatsStorage probe(config_);
  EXPECT_EQ(probe.readSchemaVersion(), 0);

  Output output;
  ASSERT_TRUE(open(&output));
  EXPECT_EQ(output.out, "✅ Stats database initialized: " + dbPath() + "\n");
  close();
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"kavo_stats.db"});
  DatabaseReader db(dbPath());
  EXPECT_EQ(db.rows("SELECT version, description FROM schema_info"),
            (std::vector<Row>{{"1", "Initial schema"}}));
  EXPECT_EQ(db.value("SELECT text FROM notes"), "kept");
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM sqlite_master WHERE name = "
                     "'channel_snapshots'"),
            "1");
}

TEST_F(StatsStorageTest, ReadSchemaVersionWithoutFileIsZero) {
  // Asking for the version must not create the file or its directory as a side effect.
  StatsStorage storage(config_);
  EXPECT_EQ(storage.readSchemaVersion(), 0);
  EXPECT_FALSE(fs::exists(config_.stats.db_dir));
}

TEST_F(StatsStorageTest, UncreatableDirectoryFailsWithOneErrorLine) {
  // A regular file in the middle of the path makes directory creation fail for every user, root
  // included, which removed permission bits would not.
  const std::string blocker = dir_.write("blocker", "not a directory");
  config_.stats.db_dir = blocker + "/stats";
  Output output;
  EXPECT_FALSE(open(&output));
  EXPECT_EQ(output.out, "");
  // rfind with position 0 serves as a starts-with test. The text after the prefix is left open;
  // the next check only asks that there is some.
  EXPECT_EQ(output.err.rfind("Database initialization error: ", 0), 0u)
      << output.err;
  EXPECT_GT(output.err.size(),
            std::string("Database initialization error: \n").size());
  EXPECT_EQ(test::splitLines(output.err).size(), 1u);
  EXPECT_FALSE(storage_->insertSessionEvent("join", 1, "a", "[],[]", 1));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before SQLite opens it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file that fails its quick_check or cannot be written is moved aside
// like an old schema, and a fresh database takes its place.
TEST_F(StatsStorageTest, UnusableFileIsMovedAsideAndReplaced) {
  // A real database with enough rows to span several pages.
  auto healthy = [&] {
    // Two hundred names of 100 bytes make at least 20000 bytes, more than the four 4096-byte
    // blocks the corrupted case relies on.
    EXPECT_TRUE(open());
    for (int i = 0; i < 200; ++i) {
      storage_->insertSessionEvent("join", i, std::string(100, 'n'), "[],[]",
                                   i);
    }
    // Closed before reading, since in WAL mode the newest rows may still be in the log and not in
    // the main file.
    close();
    return readFile(dbPath());
  };
  const struct {
    const char* name;
    std::function<std::string()> make;  // writes the file, returns its bytes
    const char* reason;
    bool untouched = true;  // moved aside before anything was written to it
  } cases[] = {
      {"not a database",
       [&] {
         fs::create_directories(config_.stats.db_dir);
         // A block of x has no SQLite header, so it fails before any table is looked at.
         writeFile(dbPath(), std::string(4096, 'x'));
         return readFile(dbPath());
       },
       "quick_check failed: "},
      {"corrupted pages",
       [&] {
         std::string bytes = healthy();
         EXPECT_GT(bytes.size(), 4u * 4096);
         // Spoils every seventh byte from offset 8192 up to 16383. The first block stays whole, so
         // the header is still valid and it takes a check of the pages to find the damage.
         for (size_t i = 2 * 4096; i < 4 * 4096; i += 7) bytes[i] = '\xab';
         writeFile(dbPath(), bytes);
         return bytes;
       },
       "quick_check failed: "},
      {"a view where a table belongs",
       [&] {
         fs::create_directories(config_.stats.db_dir);
         sqlite3* db = nullptr;
         sqlite3_open(dbPath().c_str(), &db);
         // Leaves a sound database that passes quick_check. Views and tables share one set of
         // names in SQLite, so trouble starts only at creating session_snapshots, when the file
         // may already have been changed; that is why untouched is false.
         sqlite3_exec(db, "CREATE VIEW session_snapshots AS SELECT 1", nullptr,
                      nullptr, nullptr);
         sqlite3_close(db);
         return readFile(dbPath());
       },
       "Failed to create session_snapshots table: ", false},
      {"header forbids writing",
       [&] {
         std::string bytes = healthy();
         // The read version in the next byte stays as it was, so the file can still be opened and
         // checked, and only writing is refused.
         bytes[18] = 3;  // file format write version beyond what SQLite writes
         writeFile(dbPath(), bytes);
         return bytes;
       },
       "file is not writable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty place, or files and backups of the previous one would mix in.
    // The storage is closed by then.
    fs::remove_all(config_.stats.db_dir);
    const std::string original = c.make();

    Output output;
    ASSERT_TRUE(open(&output)) << output.err;
    const std::vector<std::string> lines = test::splitLines(output.out);
    ASSERT_EQ(lines.size(), 3u) << output.out;
    EXPECT_EQ(
        lines[0].rfind(
            std::string("⚠️  Database file unusable (") + c.reason, 0),
        0u)
        << lines[0];
    EXPECT_NE(lines[0].find("), moving it aside"), std::string::npos);
    const std::string prefix = "📦 Database backup created: ";
    // The backup path is read from the printed line rather than predicted, so this prefix must
    // match first.
    ASSERT_EQ(lines[1].rfind(prefix, 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "✅ Stats database initialized: " + dbPath());
    EXPECT_EQ(output.err, "");

    // The old bytes are kept; the fresh file takes rows.
    const std::string backup = lines[1].substr(prefix.size());
    if (c.untouched) {
      EXPECT_EQ(readFile(backup), original);
    }
    EXPECT_TRUE(fs::exists(backup));
    EXPECT_TRUE(storage_->insertSessionEvent("join", 1, "a", "[],[]", 1));
    close();
    DatabaseReader db(dbPath());
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM session_events"), "1");
    EXPECT_EQ(db.value("SELECT version FROM schema_info"), "1");
  }
}

TEST_F(StatsStorageTest, ReadOnlyFileIsMovedAside) {
  ASSERT_TRUE(open());
  close();
  // Only read bits are left on the file. Renaming it needs write permission on the directory,
  // which is unchanged, so the move can still succeed.
  fs::permissions(dbPath(), fs::perms::owner_read | fs::perms::group_read);
  if (::access(dbPath().c_str(), W_OK) == 0) {
    GTEST_SKIP() << "permission bits do not bind this user (root)";
  }
  Output output;
  ASSERT_TRUE(open(&output)) << output.err;
  EXPECT_EQ(output.out.rfind("⚠️  Database file unusable (file is not "
                             "writable: ",
                             0),
            0u)
      << output.out;
  EXPECT_TRUE(storage_->insertSessionEvent("join", 1, "a", "[],[]", 1));
}

TEST_F(StatsStorageTest, DisabledStatsInitializeWithoutTouchingDisk) {
  config_.stats.enable_stats = false;
  Output output;
  // Success here means there was nothing to do: initialize() returns true, yet later writes return
  // false.
  EXPECT_TRUE(open(&output));
  EXPECT_EQ(output.out + output.err, "");
  EXPECT_FALSE(fs::exists(config_.stats.db_dir));
  EXPECT_FALSE(storage_->insertSessionEvent("join", 1, "a", "[],[]", 1));
  EXPECT_FALSE(storage_->recordSessionCleanup(SessionLifecycleStats{}));
}

TEST_F(StatsStorageTest, UninitializedStorageRefusesEveryWrite) {
  // Statistics are enabled but initialize() is not called. SELECT 1 is valid SQL, so its refusal
  // comes from the missing connection alone.
  StatsStorage storage(config_);
  std::string error;
  EXPECT_FALSE(storage.execute("SELECT 1", &error));
  EXPECT_EQ(error, "Database not opened");
  EXPECT_FALSE(storage.createTables());
  EXPECT_FALSE(storage.insertSessionEvent("join", 1, "a", "[],[]", 1));
  EXPECT_FALSE(storage.insertSessionSnapshot(1, 1, 1, 1, 1, 1));
  EXPECT_FALSE(storage.insertChannelSnapshot(1, 1, 1, 1, 1, 1, 1, 1));
  EXPECT_FALSE(storage.recordSessionCleanup(SessionLifecycleStats{}));
  EXPECT_FALSE(fs::exists(config_.stats.db_dir));
}

TEST_F(StatsStorageTest, ExecuteReportsSqliteErrorText) {
  ASSERT_TRUE(open());
  std::string error;
  EXPECT_FALSE(storage_->execute("SELECT * FROM no_such_table", &error));
  EXPECT_EQ(error, "no such table: no_such_table");
  EXPECT_TRUE(storage_->execute("CREATE TABLE extra (x INTEGER)", &error));
}

TEST_F(StatsStorageTest, InsertsStoreValuesUnchanged) {
  ASSERT_TRUE(open());
  // Quotes and a DROP TABLE in the name must be stored as plain text and leave the table in place.
  const std::string tricky = "o'brien\"); DROP TABLE session_events; --";
  // 4294967295 would turn into -1 if it passed through a signed 32-bit integer. The channel lists
  // go as one string into publish_channels, and subscribe_channels stays NULL.
  EXPECT_TRUE(storage_->insertSessionEvent("join", 4294967295u, tricky,
                                           "[1,2],[3]", 1700000000));
  EXPECT_TRUE(storage_->insertSessionEvent("join", 0, "", "[],[]", 5));
  // 9000000000 does not fit in 32 bits, so the message totals must be bound as 64-bit values.
  EXPECT_TRUE(
      storage_->insertSessionSnapshot(9, 1700000001, 2, 3, 9000000000ull, 7));
  EXPECT_TRUE(storage_->insertChannelSnapshot(9, 4294967295u, 1700000002, 1, 2,
                                              10000, 12, 0));
  close();

  DatabaseReader db(dbPath());
  EXPECT_EQ(
      db.rows("SELECT event_type, session_id, client_name, "
              "publish_channels, subscribe_channels, timestamp, "
              "extra_info FROM session_events ORDER BY id"),
      (std::vector<Row>{{"join", "4294967295", tricky, "[1,2],[3]", "NULL",
                         "1700000000", "NULL"},
                        {"join", "0", "", "[],[]", "NULL", "5", "NULL"}}));
  EXPECT_EQ(db.rows("SELECT snapshot_time, session_id, client_count, "
                    "channel_count, total_messages_in, total_messages_out, "
                    "extra_stats FROM session_snapshots"),
            (std::vector<Row>{
                {"1700000001", "9", "2", "3", "9000000000", "7", "NULL"}}));
  EXPECT_EQ(db.rows("SELECT snapshot_time, session_id, channel_id, "
                    "publisher_count, subscriber_count, queue_size, "
                    "messages_enqueued, messages_consumed, extra_stats "
                    "FROM channel_snapshots"),
            (std::vector<Row>{{"1700000002", "9", "4294967295", "1", "2",
                               "10000", "12", "0", "NULL"}}));
}

// Times are in microseconds. The idle time is cleaned_at minus last_activity, 12999999, and the
// fraction of a second is cut off, not rounded, so the message says 12s.
SessionLifecycleStats cleanupRecord() {
  SessionLifecycleStats stats;
  stats.session_id = 7;
  stats.created_at = 1700000000000000;
  stats.last_activity = 1700000005000001;
  stats.cleaned_at = 1700000018000000;  // 12.999999 s after last_activity
  stats.client_count = 2;
  stats.channel_count = 3;
  stats.reason = "idle_timeout";
  return stats;
}

TEST_F(StatsStorageTest, CleanupCreatesTableStoresMicrosecondsAndPrints) {
  ASSERT_TRUE(open());
  Output output = captureOutput(
      [&] { EXPECT_TRUE(storage_->recordSessionCleanup(cleanupRecord())); });
  EXPECT_EQ(output.out,
            "[Session Cleanup] Session 7 cleaned (idle for 12s, clients: 2, "
            "channels: 3)\n");
  EXPECT_EQ(output.err, "");
  // The second call finds the table already there and must still add a row; the query below
  // expects two equal ones.
  EXPECT_TRUE(storage_->recordSessionCleanup(cleanupRecord()));
  close();

  DatabaseReader db(dbPath());
  // created_at_datetime is filled by its default, the current time, so only its presence can be
  // compared.
  EXPECT_EQ(db.rows("SELECT session_id, created_at, last_activity, "
                    "cleaned_at, client_count, channel_count, reason, "
                    "created_at_datetime IS NOT NULL FROM session_cleanup"),
            std::vector<Row>(
                2, Row{"7", "1700000000000000", "1700000005000001",
                       "1700000018000000", "2", "3", "idle_timeout", "1"}));
  EXPECT_EQ(columnsOf(db, "session_cleanup"),
            withId({{"session_id", "INTEGER", "1", "NULL", "0"},
                    {"created_at", "INTEGER", "1", "NULL", "0"},
                    {"last_activity", "INTEGER", "1", "NULL", "0"},
                    {"cleaned_at", "INTEGER", "1", "NULL", "0"},
                    {"client_count", "INTEGER", "1", "NULL", "0"},
                    {"channel_count", "INTEGER", "1", "NULL", "0"},
                    {"reason", "TEXT", "0", "NULL", "0"},
                    {"created_at_datetime", "DATETIME", "0",
                     "CURRENT_TIMESTAMP", "0"}}));
  EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND "
                    "tbl_name = 'session_cleanup' ORDER BY name"),
            (std::vector<Row>{{"idx_session_cleanup_cleaned_at"},
                              {"idx_session_cleanup_session_id"}}));
}

TEST_F(StatsStorageTest, CleanupWithoutConsoleOutputStoresRowSilently) {
  // Switches off the printed line only; the row is still written.
  config_.stats.console_output = false;
  ASSERT_TRUE(open());
  Output output = captureOutput(
      [&] { EXPECT_TRUE(storage_->recordSessionCleanup(cleanupRecord())); });
  EXPECT_EQ(output.out + output.err, "");
  close();
  DatabaseReader db(dbPath());
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM session_cleanup"), "1");
}

TEST_F(StatsStorageTest, CleanupThatCannotCreateItsTableFailsSilently) {
  ASSERT_TRUE(open());
  // A view of that name makes the table creation and the insert fail.
  ASSERT_TRUE(storage_->execute(
      "CREATE VIEW session_cleanup AS SELECT 1 AS session_id"));
  // The false return is the only sign of the failure, as neither the cleanup line nor an error is
  // printed.
  Output output = captureOutput(
      [&] { EXPECT_FALSE(storage_->recordSessionCleanup(cleanupRecord())); });
  EXPECT_EQ(output.out + output.err, "");
}

}  // namespace
}  // namespace kavo
