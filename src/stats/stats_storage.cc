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
  const char* sql;
  const char* failure;
};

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

// A value bound to a statement parameter: every number as a 64-bit integer,
// every text as text.
using SqlValue = std::variant<int64_t, std::string_view>;

// Prepares `sql`, binds `values` to its parameters in order, steps it once
// and finalizes it. Returns whether the statement ran to completion.
bool runBound(sqlite3* db, const char* sql,
              std::initializer_list<SqlValue> values) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return false;
  }
  int index = 1;
  bool bound = true;
  for (const SqlValue& value : values) {
    int rc;
    if (const auto* number = std::get_if<int64_t>(&value)) {
      rc = sqlite3_bind_int64(statement, index, *number);
    } else {
      const auto text = std::get<std::string_view>(value);
      rc = sqlite3_bind_text(statement, index, text.data(),
                             static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    bound = bound && rc == SQLITE_OK;
    ++index;
  }
  const bool done = bound && sqlite3_step(statement) == SQLITE_DONE;
  sqlite3_finalize(statement);
  return done;
}

// Counts beyond INT64_MAX wrap into negative values, as SQLite stores
// signed 64-bit integers only.
int64_t asInteger(uint64_t value) { return static_cast<int64_t>(value); }

}  // namespace

StatsStorage::StatsStorage(const Config& config) : config_(config) {}

StatsStorage::~StatsStorage() { closeConnection(); }

std::string StatsStorage::databasePath() const {
  return config_.stats.db_dir + "/" + config_.stats.db_name;
}

bool StatsStorage::initialize() {
  const StatsSettings& stats = config_.stats;
  if (!stats.enable_stats) return true;
  try {
    fs::create_directories(stats.db_dir);
    const std::string path = databasePath();
    const int old_version = readSchemaVersion();
    if (old_version > 0 && old_version < stats.schema_version) {
      Console::out("⚠️  Database schema version mismatch (v" +
                   std::to_string(old_version) + " -> v" +
                   std::to_string(stats.schema_version) + ")");
      if (!backupDatabase()) {
        Console::err("Failed to upgrade database schema");
        return false;
      }
    }
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.c_str(), &connection_, flags, nullptr) !=
        SQLITE_OK) {
      Console::err(std::string("Failed to open database: ") +
                   sqlite3_errmsg(connection_));
      closeConnection();
      return false;
    }
    execute("PRAGMA foreign_keys = ON");
    if (!createTables()) {
      Console::err("Failed to create database tables");
      closeConnection();
      initialized_ = false;
      return false;
    }
    initialized_ = true;
    Console::out("✅ Stats database initialized: " + path);
    return true;
  } catch (const std::exception& e) {
    Console::err(std::string("Database initialization error: ") + e.what());
    return false;
  }
}

int StatsStorage::readSchemaVersion() {
  const std::string path = databasePath();
  std::error_code ignored;
  if (!fs::exists(path, ignored)) return 0;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return 0;
  }
  int version = 0;
  sqlite3_stmt* statement = nullptr;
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
  const std::string backup = config_.stats.db_dir + "/kavo_stats_v" +
                             std::to_string(readSchemaVersion()) + "_" + stamp +
                             ".db.bak";
  try {
    fs::rename(path, backup);
  } catch (const std::exception& e) {
    Console::err(std::string("Failed to backup database: ") + e.what());
    return false;
  }
  Console::out("📦 Database backup created: " + backup);
  return true;
}

bool StatsStorage::createTables() {
  if (connection_ == nullptr) return false;
  for (const SchemaStep& step : kSchemaSteps) {
    std::string error;
    if (!execute(step.sql, &error)) {
      Console::err(step.failure + error);
      return false;
    }
  }
  seedSchemaInfo();
  return true;
}

// Writes the one schema_info row into an empty table. A failure here leaves
// the table empty; the next start tries again.
void StatsStorage::seedSchemaInfo() {
  sqlite3_stmt* statement = nullptr;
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
  sqlite3_free(message);
  return rc == SQLITE_OK;
}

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

bool StatsStorage::insertSessionSnapshot(uint32_t session_id,
                                         int64_t snapshot_time,
                                         uint32_t client_count,
                                         uint32_t channel_count,
                                         uint64_t total_messages_in,
                                         uint64_t total_messages_out) {
  if (!ready()) return false;
  return runBound(connection_,
                  "INSERT INTO session_snapshots (snapshot_time, session_id, "
                  "client_count, channel_count, total_messages_in, "
                  "total_messages_out) VALUES (?, ?, ?, ?, ?, ?)",
                  {snapshot_time, int64_t{session_id}, int64_t{client_count},
                   int64_t{channel_count}, asInteger(total_messages_in),
                   asInteger(total_messages_out)});
}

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

bool StatsStorage::recordSessionCleanup(const SessionLifecycleStats& stats) {
  if (!ready()) return false;
  execute(kSessionCleanupSchema);
  const bool inserted = runBound(
      connection_,
      "INSERT INTO session_cleanup (session_id, created_at, last_activity, "
      "cleaned_at, client_count, channel_count, reason) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {int64_t{stats.session_id}, stats.created_at, stats.last_activity,
       stats.cleaned_at, int64_t{stats.client_count},
       int64_t{stats.channel_count}, std::string_view(stats.reason)});
  if (!inserted) return false;
  if (config_.stats.console_output) {
    const int64_t idle_seconds =
        (stats.cleaned_at - stats.last_activity) / 1000000;
    Console::out("[Session Cleanup] Session " +
                 std::to_string(stats.session_id) + " cleaned (idle for " +
                 std::to_string(idle_seconds) +
                 "s, clients: " + std::to_string(stats.client_count) +
                 ", channels: " + std::to_string(stats.channel_count) + ")");
  }
  return true;
}

void StatsStorage::closeConnection() {
  if (connection_ != nullptr) {
    sqlite3_close(connection_);
    connection_ = nullptr;
  }
}

}  // namespace kavo
