/*
 * Stores statistics rows in an SQLite file through one connection that the methods share.
 * initialize() comes first: it tests an existing file, moves an unusable or older one aside, opens
 * the connection and creates the tables. The insert methods then check ready() and pass fixed SQL
 * with bound values to runBound. The session_cleanup and channel_latency tables are made on demand
 * by their own inserts. Callers can group inserts with beginBatch, commitBatch and rollbackBatch,
 * and a rollback also undoes a table created inside the batch.
 */
#include "stats/stats_storage.h"

#include <sqlite3.h>

#include <ctime>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <system_error>
#include <variant>

#include "common/console.h"
#include "common/text_format.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;

// One schema step: the statement text and the message printed before
// SQLite's error text when it fails. Run in this order by createTables.
struct SchemaStep {
  // May hold several statements, such as a table and its indexes; sqlite3_exec runs them in turn
  // and stops at the first error.
  const char* sql;
  const char* failure;
};

// IF NOT EXISTS lets these steps run on every start. It also means that an existing table keeps
// its old columns: a changed column list reaches an old file only when the configured schema
// version is raised, which makes initialize() move that file aside.
constexpr SchemaStep kSchemaSteps[] = {
    {"CREATE TABLE IF NOT EXISTS schema_info ("
     "version INTEGER PRIMARY KEY, "
     "created_at INTEGER NOT NULL, "
     "description TEXT);",
     "Failed to create schema_info table: "},
    {"CREATE TABLE IF NOT EXISTS session_events ("
     "id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "event_type TEXT NOT NULL, "
     "session_id INTEGER NOT NULL, "
     "client_name TEXT NOT NULL, "
     "publish_channels TEXT, "
     "subscribe_channels TEXT, "
     "timestamp INTEGER NOT NULL, "
     "extra_info TEXT);"
     "CREATE INDEX IF NOT EXISTS idx_session_events_session "
     "ON session_events(session_id);"
     "CREATE INDEX IF NOT EXISTS idx_session_events_time "
     "ON session_events(timestamp);",
     "Failed to create session_events table: "},
    {"CREATE TABLE IF NOT EXISTS channel_events ("
     "id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "event_type TEXT NOT NULL, "
     "session_id INTEGER NOT NULL, "
     "channel_id INTEGER NOT NULL, "
     "client_name TEXT, "
     "channel_type INTEGER, "
     "data_type INTEGER, "
     "timestamp INTEGER NOT NULL, "
     "extra_info TEXT);"
     "CREATE INDEX IF NOT EXISTS idx_channel_events_session "
     "ON channel_events(session_id, channel_id);"
     "CREATE INDEX IF NOT EXISTS idx_channel_events_time "
     "ON channel_events(timestamp);",
     "Failed to create channel_events table: "},
    {"CREATE TABLE IF NOT EXISTS session_snapshots ("
     "id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "snapshot_time INTEGER NOT NULL, "
     "session_id INTEGER NOT NULL, "
     "client_count INTEGER NOT NULL, "
     "channel_count INTEGER NOT NULL, "
     "total_messages_in INTEGER, "
     "total_messages_out INTEGER, "
     "extra_stats TEXT);"
     "CREATE INDEX IF NOT EXISTS idx_session_snap_time "
     "ON session_snapshots(snapshot_time);",
     "Failed to create session_snapshots table: "},
    {"CREATE TABLE IF NOT EXISTS channel_snapshots ("
     "id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "snapshot_time INTEGER NOT NULL, "
     "session_id INTEGER NOT NULL, "
     "channel_id INTEGER NOT NULL, "
     "publisher_count INTEGER NOT NULL, "
     "subscriber_count INTEGER NOT NULL, "
     "queue_size INTEGER NOT NULL, "
     "messages_enqueued INTEGER, "
     "messages_consumed INTEGER, "
     "extra_stats TEXT);"
     "CREATE INDEX IF NOT EXISTS idx_channel_snap_time "
     "ON channel_snapshots(snapshot_time);"
     "CREATE INDEX IF NOT EXISTS idx_channel_snap_session "
     "ON channel_snapshots(session_id, channel_id);",
     "Failed to create channel_snapshots table: "},
};

// Created on demand by recordSessionCleanup, not by createTables.
constexpr const char* kSessionCleanupSchema =
    "CREATE TABLE IF NOT EXISTS session_cleanup ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "session_id INTEGER NOT NULL, "
    "created_at INTEGER NOT NULL, "
    "last_activity INTEGER NOT NULL, "
    "cleaned_at INTEGER NOT NULL, "
    "client_count INTEGER NOT NULL, "
    "channel_count INTEGER NOT NULL, "
    "reason TEXT, "
    "created_at_datetime DATETIME DEFAULT CURRENT_TIMESTAMP);"
    "CREATE INDEX IF NOT EXISTS idx_session_cleanup_session_id "
    "ON session_cleanup(session_id);"
    "CREATE INDEX IF NOT EXISTS idx_session_cleanup_cleaned_at "
    "ON session_cleanup(cleaned_at);";

// Created on demand by the first latency insert, not by createTables.
constexpr const char* kChannelLatencySchema =
    "CREATE TABLE IF NOT EXISTS channel_latency ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "snapshot_time INTEGER NOT NULL, "
    "session_id INTEGER NOT NULL, "
    "channel_id INTEGER NOT NULL, "
    "frames_dropped INTEGER NOT NULL, "
    "max_backlog INTEGER NOT NULL, "
    "frames INTEGER NOT NULL, "
    "wait_sum_us INTEGER NOT NULL, "
    "wait_p50_us INTEGER NOT NULL, "
    "wait_p90_us INTEGER NOT NULL, "
    "wait_p99_us INTEGER NOT NULL, "
    "poll_frames INTEGER NOT NULL, "
    "poll_p50_us INTEGER NOT NULL, "
    "poll_p99_us INTEGER NOT NULL, "
    "stream_frames INTEGER NOT NULL, "
    "stream_p50_us INTEGER NOT NULL, "
    "stream_p99_us INTEGER NOT NULL, "
    "wait_buckets TEXT);"
    "CREATE INDEX IF NOT EXISTS idx_channel_latency_time "
    "ON channel_latency(snapshot_time);"
    "CREATE INDEX IF NOT EXISTS idx_channel_latency_session "
    "ON channel_latency(session_id, channel_id);";

// A value bound to a statement parameter: every number as a 64-bit integer,
// every text as text.
using SqlValue = std::variant<int64_t, std::string_view>;

// Prepares `sql`, binds `values` to its parameters in order, steps it once
// and finalizes it. Returns whether the statement ran to completion.
bool runBound(sqlite3* db, const char* sql,
              std::initializer_list<SqlValue> values) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    // The statement is null after a failed prepare, and finalizing null does nothing.
    sqlite3_finalize(statement);
    return false;
  }
  // SQLite numbers statement parameters from 1, not 0.
  int index = 1;
  bool bound = true;
  for (const SqlValue& value : values) {
    int rc;
    if (const auto* number = std::get_if<int64_t>(&value)) {
      rc = sqlite3_bind_int64(statement, index, *number);
    } else {
      const auto text = std::get<std::string_view>(value);
      // The length is passed because a string_view need not end in a null byte, and
      // SQLITE_TRANSIENT makes SQLite take its own copy. An empty std::string still binds as empty
      // text, not NULL, because its data pointer is not null; NOT NULL columns depend on this.
      rc = sqlite3_bind_text(statement, index, text.data(),
                             static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    // One failed bind is remembered even if later ones succeed, and the statement is then never
    // stepped, so no row is written with a value missing.
    bound = bound && rc == SQLITE_OK;
    ++index;
  }
  // A single step completes an INSERT, because it returns no rows; a statement that produced a row
  // would count as failed here.
  const bool done = bound && sqlite3_step(statement) == SQLITE_DONE;
  sqlite3_finalize(statement);
  return done;
}

// Counts beyond INT64_MAX wrap into negative values, as SQLite stores
// signed 64-bit integers only.
int64_t asInteger(uint64_t value) { return static_cast<int64_t>(value); }

// `text` fit for one console line: line breaks become "; " and a long
// report is cut.
std::string oneLine(const std::string& text) {
  constexpr size_t kMaxLength = 200;
  std::string line;
  for (char c : text) {
    if (line.size() >= kMaxLength) return line + "...";
    if (c == '\n') {
      line += "; ";
    } else if (static_cast<unsigned char>(c) >= 0x20) {
      // Other control characters are dropped. The unsigned comparison keeps the bytes of UTF-8
      // text, which would be negative where char is signed.
      line += c;
    }
  }
  return line;
}

}  // namespace

// Opens nothing; the connection is made in initialize().
StatsStorage::StatsStorage(const Config& config, int busy_timeout_ms)
    : config_(config), busy_timeout_ms_(busy_timeout_ms) {}

StatsStorage::~StatsStorage() { closeConnection(); }

std::string StatsStorage::databasePath() const {
  return config_.stats.db_dir + "/" + config_.stats.db_name;
}

bool StatsStorage::initialize() {
  const StatsSettings& stats = config_.stats;
  // Disabled statistics count as success, although no connection is opened and initialized_ is not
  // set.
  if (!stats.enable_stats) return true;
  try {
    // Does nothing when the directory exists. A failure throws and is reported by the handler at
    // the end.
    fs::create_directories(stats.db_dir);
    const std::string path = databasePath();
    // A file that cannot be used is handled like an old schema: moved
    // aside, so that a fresh one takes its place.
    const std::string unusable = checkExistingFile();
    // Zero means that no version could be read, and such a file is used as it is. With a
    // configured version of 2, a stored 1 leads to a backup, while a stored 2 or 3 does not.
    const int old_version = unusable.empty() ? readSchemaVersion() : 0;
    if (!unusable.empty()) {
      Console::warn("⚠️  Database file unusable (" + unusable +
                    "), moving it aside");
    } else if (old_version > 0 && old_version < stats.schema_version) {
      Console::warn("⚠️  Database schema version mismatch (v" +
                    std::to_string(old_version) + " -> v" +
                    std::to_string(stats.schema_version) + ")");
    }
    if (!unusable.empty() ||
        (old_version > 0 && old_version < stats.schema_version)) {
      // Runs before openConnection, so this object does not hold the file open while it is
      // renamed. If the move fails, the old file is not opened for writing and initialization
      // ends.
      if (!backupDatabase()) {
        Console::err("Failed to upgrade database schema");
        return false;
      }
    }
    std::error_code ignored;
    // Looked up after the possible backup, so it is false when the file was just moved aside. A
    // failure on a brand-new file would only repeat, so the second attempt below is kept for files
    // that were already there.
    const bool existed = fs::exists(path, ignored);
    if (!openConnection(path)) return false;
    // This setting belongs to the connection, not the file, so it is issued again after the
    // reopening below.
    execute("PRAGMA foreign_keys = ON");
    std::string failure;
    bool created = createTables(&failure);
    if (!created && existed) {
      // A file whose tables cannot be made (a view or an index where a
      // table belongs, say) is unusable too.
      closeConnection();
      Console::warn("⚠️  Database file unusable (" + oneLine(failure) +
                    "), moving it aside");
      // The connection was closed first, because the rename must not happen under an open one.
      if (!backupDatabase()) {
        Console::err("Failed to upgrade database schema");
        return false;
      }
      if (!openConnection(path)) return false;
      execute("PRAGMA foreign_keys = ON");
      // The second and last attempt, on a fresh file. If it fails too, failure holds the new error
      // text.
      created = createTables(&failure);
    }
    if (!created) {
      if (!failure.empty()) Console::err(failure);
      Console::err("Failed to create database tables");
      closeConnection();
      initialized_ = false;
      return false;
    }
    initialized_ = true;
    Console::out("✅ Stats database initialized: " + path);
    return true;
  } catch (const std::exception& e) {
    // Reached by filesystem errors such as a directory that cannot be created, so they come back
    // as false instead of leaving this method.
    Console::err(std::string("Database initialization error: ") + e.what());
    return false;
  }
}

bool StatsStorage::openConnection(const std::string& path) {
  // FULLMUTEX makes SQLite serialize calls on this connection, so threads may share it. It does
  // not group calls: statements from other threads can still fall inside an open batch.
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path.c_str(), &connection_, flags, nullptr) !=
      SQLITE_OK) {
    // A failed open normally still yields a handle. It carries the error text and has to be
    // closed, which also resets connection_ to null.
    Console::err(std::string("Failed to open database: ") +
                 sqlite3_errmsg(connection_));
    closeConnection();
    return false;
  }
  sqlite3_busy_timeout(connection_, busy_timeout_ms_);
  // WAL lets readers of the file work while the writer commits, and with
  // synchronous=NORMAL a commit costs no fsync (a power loss may drop the
  // last commits, never corrupt the file). Both are best effort: a file
  // that refuses them still takes rows.
  execute("PRAGMA journal_mode = WAL");
  execute("PRAGMA synchronous = NORMAL");
  return true;
}

// Returns what makes the file unusable, or an empty string when it may be used. A missing file and
// a file that is locked at the moment both give an empty string.
std::string StatsStorage::checkExistingFile() {
  const std::string path = databasePath();
  std::error_code ignored;
  if (!fs::exists(path, ignored)) return "";
  sqlite3* db = nullptr;
  std::string problem;
  // Without SQLITE_OPEN_CREATE, so the check cannot bring an empty file into being.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK) {
    problem = std::string("cannot open: ") + sqlite3_errmsg(db);
    sqlite3_close(db);
    return problem;
  }
  sqlite3_busy_timeout(db, busy_timeout_ms_);
  sqlite3_stmt* statement = nullptr;
  // SQLite reads the file lazily, so content that is not a database is noticed here or in the step
  // below, not by the open.
  int rc =
      sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &statement, nullptr);
  std::string verdict;
  if (rc == SQLITE_OK) {
    // One step is enough: the first row is "ok" for a sound file and otherwise describes the first
    // problem found.
    rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(statement, 0);
      verdict = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    }
  }
  // A lock says nothing about the file's condition. Without this exception, a database in use by
  // another process would be moved aside.
  const bool busy = rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
  if (!busy && verdict != "ok") {
    // When the check gave no row, verdict is empty and the connection's error text explains why.
    // It is read before the finalize and close below.
    problem =
        "quick_check failed: " +
        oneLine(verdict.empty() ? std::string(sqlite3_errmsg(db)) : verdict);
  }
  sqlite3_finalize(statement);
  if (problem.empty() && !busy) {
    // A write transaction that is rolled back again tells whether the file
    // takes writes: a read-only file, or one whose header forbids writing,
    // refuses to begin it.
    char* message = nullptr;
    // BEGIN IMMEDIATE asks for the write lock at once, where a plain BEGIN would wait for the
    // first write. The rollback leaves no probe table behind.
    rc = sqlite3_exec(db,
                      "BEGIN IMMEDIATE; CREATE TABLE kavo_write_probe(x); "
                      "ROLLBACK;",
                      nullptr, nullptr, &message);
    // Only these codes mean that writing is refused. Others, such as SQLITE_BUSY, leave the file
    // in use.
    if (rc == SQLITE_READONLY || rc == SQLITE_PERM || rc == SQLITE_CANTOPEN ||
        rc == SQLITE_AUTH) {
      problem = std::string("file is not writable: ") +
                (message != nullptr ? message : sqlite3_errstr(rc));
    }
    sqlite3_free(message);
    // sqlite3_exec stops at the first error, so a failed CREATE TABLE skips the ROLLBACK in the
    // same text. Autocommit is 0 while a transaction is open, and it is then ended here.
    if (sqlite3_get_autocommit(db) == 0) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  sqlite3_close(db);
  return problem;
}

// Returns 0 for a missing file, one that cannot be opened, or one without a schema_info row. Both
// initialize() and backupDatabase() use it, and it works on its own short-lived connection.
int StatsStorage::readSchemaVersion() {
  const std::string path = databasePath();
  std::error_code ignored;
  if (!fs::exists(path, ignored)) return 0;
  sqlite3* db = nullptr;
  // Read-write (falling back to read-only by itself), so that closing it
  // checkpoints and removes the write-ahead log it may have opened.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return 0;
  }
  int version = 0;
  sqlite3_stmt* statement = nullptr;
  // The && keeps sqlite3_step from running on a statement that was not prepared, as happens when
  // the table does not exist.
  if (sqlite3_prepare_v2(db, "SELECT version FROM schema_info LIMIT 1", -1,
                         &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    version = sqlite3_column_int(statement, 0);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return version;
}

bool StatsStorage::backupDatabase() {
  const std::string path = databasePath();
  const std::string stamp = localTimeText(std::time(nullptr), "%Y%m%d_%H%M%S");
  // The version has to be read before the rename, while the file is still at its usual path. A
  // file with version 1 gets a name starting with kavo_stats_v1_, and one whose version cannot be
  // read gets v0.
  const std::string backup = config_.stats.db_dir + "/kavo_stats_v" +
                             std::to_string(readSchemaVersion()) + "_" + stamp +
                             ".db.bak";
  try {
    fs::rename(path, backup);
    // The write-ahead log can hold commits that are not yet in the main file, so it moves along.
    // SQLite finds it by the database's name plus "-wal", hence the suffix goes after the full
    // backup name; left behind, it would sit beside the fresh database.
    for (const char* suffix : {"-wal", "-shm"}) {
      if (fs::exists(path + suffix)) {
        fs::rename(path + suffix, backup + suffix);
      }
    }
  } catch (const std::exception& e) {
    Console::err(std::string("Failed to backup database: ") + e.what());
    return false;
  }
  Console::out("📦 Database backup created: " + backup);
  return true;
}

// Stops at the first failing step. The steps share no transaction here, so tables made before the
// failure stay in the file.
bool StatsStorage::createTables(std::string* failure) {
  if (connection_ == nullptr) return false;
  for (const SchemaStep& step : kSchemaSteps) {
    std::string error;
    if (!execute(step.sql, &error)) {
      // A caller that passes failure decides itself whether to print the text; otherwise it goes
      // to the console here.
      if (failure != nullptr) {
        *failure = step.failure + error;
      } else {
        Console::err(step.failure + error);
      }
      return false;
    }
  }
  // The outcome is not checked: the tables are usable without the version row.
  seedSchemaInfo();
  return true;
}

// Writes the one schema_info row into an empty table. A failure here leaves
// the table empty; the next start tries again.
void StatsStorage::seedSchemaInfo() {
  sqlite3_stmt* statement = nullptr;
  // Starts at -1 so that a failed count differs from an empty table: only a confirmed 0 leads to
  // the insert, and an existing row keeps its version.
  int64_t rows = -1;
  if (sqlite3_prepare_v2(connection_, "SELECT COUNT(*) FROM schema_info", -1,
                         &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    rows = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  if (rows != 0) return;
  runBound(connection_,
           "INSERT INTO schema_info (version, created_at, description) "
           "VALUES (?, ?, ?)",
           {int64_t{config_.stats.schema_version},
            static_cast<int64_t>(std::time(nullptr)),
            std::string_view("Initial schema")});
}

// Runs SQL text that may hold several statements and discards any rows. It does no binding, so
// callers pass fixed texts; values go through runBound.
bool StatsStorage::execute(const std::string& sql, std::string* error) {
  if (connection_ == nullptr) {
    if (error != nullptr) *error = "Database not opened";
    return false;
  }
  char* message = nullptr;
  const int rc =
      sqlite3_exec(connection_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK && error != nullptr) {
    *error = message != nullptr ? message : sqlite3_errmsg(connection_);
  }
  // SQLite allocated the message, so it is freed here, after the copy into error. Freeing null
  // does nothing.
  sqlite3_free(message);
  return rc == SQLITE_OK;
}

// The subscribe_channels and extra_info columns are not named in the INSERT and stay NULL.
bool StatsStorage::insertSessionEvent(const std::string& event_type,
                                      uint32_t session_id,
                                      const std::string& client_name,
                                      const std::string& publish_channels,
                                      int64_t timestamp) {
  if (!ready()) return false;
  return runBound(connection_,
                  "INSERT INTO session_events (event_type, session_id, "
                  "client_name, publish_channels, timestamp) "
                  "VALUES (?, ?, ?, ?, ?)",
                  {std::string_view(event_type), int64_t{session_id},
                   std::string_view(client_name),
                   std::string_view(publish_channels), timestamp});
}

bool StatsStorage::insertSessionSnapshot(
    uint32_t session_id, int64_t snapshot_time, uint32_t client_count,
    uint32_t channel_count, uint64_t total_messages_in,
    uint64_t total_messages_out, const std::string& extra_stats) {
  if (!ready()) return false;
  // Leaving the column out stores NULL instead of an empty text when there are no extra figures.
  if (extra_stats.empty()) {
    return runBound(connection_,
                    "INSERT INTO session_snapshots (snapshot_time, session_id, "
                    "client_count, channel_count, total_messages_in, "
                    "total_messages_out) VALUES (?, ?, ?, ?, ?, ?)",
                    {snapshot_time, int64_t{session_id}, int64_t{client_count},
                     int64_t{channel_count}, asInteger(total_messages_in),
                     asInteger(total_messages_out)});
  }
  return runBound(
      connection_,
      "INSERT INTO session_snapshots (snapshot_time, session_id, "
      "client_count, channel_count, total_messages_in, "
      "total_messages_out, extra_stats) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {snapshot_time, int64_t{session_id}, int64_t{client_count},
       int64_t{channel_count}, asInteger(total_messages_in),
       asInteger(total_messages_out), std::string_view(extra_stats)});
}

// The parameters start with the ids but the columns start with snapshot_time. The values are bound
// by position, so their order must follow the column list, not the signature.
bool StatsStorage::insertChannelSnapshot(
    uint32_t session_id, uint32_t channel_id, int64_t snapshot_time,
    uint32_t publisher_count, uint32_t subscriber_count, uint32_t queue_size,
    uint64_t messages_enqueued, uint64_t messages_consumed) {
  if (!ready()) return false;
  return runBound(
      connection_,
      "INSERT INTO channel_snapshots (snapshot_time, session_id, "
      "channel_id, publisher_count, subscriber_count, queue_size, "
      "messages_enqueued, messages_consumed) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {snapshot_time, int64_t{session_id}, int64_t{channel_id},
       int64_t{publisher_count}, int64_t{subscriber_count}, int64_t{queue_size},
       asInteger(messages_enqueued), asInteger(messages_consumed)});
}

bool StatsStorage::insertChannelLatency(const ChannelLatencyRow& row) {
  if (!ready()) return false;
  // A lambda, because the same create-and-insert sequence may have to run twice.
  const auto insert = [this, &row] {
    // The flag spares the CREATE statements on later rows. It records only that they once
    // succeeded, which a rollback can make untrue.
    if (!latency_table_ready_.load()) {
      if (!execute(kChannelLatencySchema)) return false;
      latency_table_ready_.store(true);
    }
    return runBound(
        connection_,
        "INSERT INTO channel_latency (snapshot_time, session_id, channel_id, "
        "frames_dropped, max_backlog, frames, wait_sum_us, wait_p50_us, "
        "wait_p90_us, wait_p99_us, poll_frames, poll_p50_us, poll_p99_us, "
        "stream_frames, stream_p50_us, stream_p99_us, wait_buckets) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {row.snapshot_time, int64_t{row.session_id}, int64_t{row.channel_id},
         asInteger(row.frames_dropped), asInteger(row.max_backlog),
         asInteger(row.frames), asInteger(row.wait_sum_us),
         asInteger(row.wait_p50_us), asInteger(row.wait_p90_us),
         asInteger(row.wait_p99_us), asInteger(row.poll_frames),
         asInteger(row.poll_p50_us), asInteger(row.poll_p99_us),
         asInteger(row.stream_frames), asInteger(row.stream_p50_us),
         asInteger(row.stream_p99_us), std::string_view(row.wait_buckets)});
  };
  if (insert()) return true;
  // A rolled-back batch may have taken the table's creation with it: make
  // it again and try once more.
  latency_table_ready_.store(false);
  // Traced through: a batch creates the table and sets the flag, then a rollback removes the
  // table. The next insert fails to prepare, the flag is cleared, and this call creates the table
  // again and stores the row. A failure with another cause is also tried once more, and the second
  // result is final.
  return insert();
}

bool StatsStorage::recordSessionCleanup(const SessionLifecycleStats& stats) {
  // The console line is printed only for a cleanup that was stored.
  if (!insertSessionCleanup(stats)) return false;
  printCleanupLine(stats);
  return true;
}

bool StatsStorage::insertSessionCleanup(const SessionLifecycleStats& stats) {
  if (!ready()) return false;
  // Runs for every cleanup, and IF NOT EXISTS makes the repeats harmless, so a table lost in a
  // rollback needs no flag. The result is ignored because without the table the INSERT below fails
  // and returns false.
  execute(kSessionCleanupSchema);
  return runBound(
      connection_,
      "INSERT INTO session_cleanup (session_id, created_at, last_activity, "
      "cleaned_at, client_count, channel_count, reason) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {int64_t{stats.session_id}, stats.created_at, stats.last_activity,
       stats.cleaned_at, int64_t{stats.client_count},
       int64_t{stats.channel_count}, std::string_view(stats.reason)});
}

void StatsStorage::printCleanupLine(const SessionLifecycleStats& stats) const {
  if (!config_.stats.console_output) return;
  // The times are in microseconds, and the division drops the fraction: a difference of 95500000
  // prints as 95s.
  const int64_t idle_seconds =
      (stats.cleaned_at - stats.last_activity) / 1000000;
  Console::out("[Session Cleanup] Session " + std::to_string(stats.session_id) +
               " cleaned (idle for " + std::to_string(idle_seconds) +
               "s, clients: " + std::to_string(stats.client_count) +
               ", channels: " + std::to_string(stats.channel_count) + ")");
}

// SQLite transactions do not nest, so a second beginBatch before a commit or rollback returns
// false. A plain BEGIN takes the write lock at the first write, so a lock conflict can surface in
// an insert instead of here.
bool StatsStorage::beginBatch() { return ready() && execute("BEGIN"); }

// A commit refused because the database is busy leaves the transaction open; it can be tried again
// or ended with rollbackBatch.
bool StatsStorage::commitBatch() { return ready() && execute("COMMIT"); }

void StatsStorage::rollbackBatch() {
  // Some errors, such as a full disk, can make SQLite roll back by itself. Autocommit is then on
  // again, and a further ROLLBACK would fail and replace the error that lastErrorCode reports. The
  // check also makes this call harmless when no batch is open.
  if (connection_ != nullptr && sqlite3_get_autocommit(connection_) == 0) {
    execute("ROLLBACK");
  }
}

// Describes the latest SQLite call on the connection, so it should be read right after the
// failure. Without a connection it returns SQLITE_MISUSE.
int StatsStorage::lastErrorCode() const {
  return connection_ != nullptr ? sqlite3_errcode(connection_) : SQLITE_MISUSE;
}

std::string StatsStorage::lastErrorMessage() const {
  return connection_ != nullptr ? sqlite3_errmsg(connection_)
                                : "Database not opened";
}

void StatsStorage::closeConnection() {
  if (connection_ != nullptr) {
    sqlite3_close(connection_);
    // Resetting the pointer makes a repeated close harmless, as when the destructor runs after a
    // failed initialize(), and lets the null checks in execute() and rollbackBatch() see that the
    // connection is gone.
    connection_ = nullptr;
  }
}

}  // namespace kavo
