/*
 * Loads a statistics database into a StatsHistory. StatsHistoryReader::read checks the path, opens
 * a read-only connection and confirms the two snapshot tables before it clears the caller's
 * history. Then one ordered SELECT per table runs through ReadOnlyDatabase::each, whose callback
 * turns a row into a struct and appends it to the matching list. Column positions in a callback
 * follow the order of the SELECT list above it, so the two must change together. The first failing
 * query ends the read, and its error text is taken from the connection.
 */
#include "stats/stats_history_reader.h"

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <system_error>

namespace kavo {
namespace {

// A read-only connection, closed when it goes out of scope.
class ReadOnlyDatabase {
 public:
  // sqlite3_open_v2 normally hands out a handle even when it fails, so db_ is kept either way:
  // message() needs it for the error text and the destructor has to close it.
  explicit ReadOnlyDatabase(const std::string& path) {
    open_result_ =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
  }
  // Closing a null handle does nothing, so a connection that never got one needs no check.
  ~ReadOnlyDatabase() { sqlite3_close(db_); }
  // A copy would close the same handle a second time.
  ReadOnlyDatabase(const ReadOnlyDatabase&) = delete;
  ReadOnlyDatabase& operator=(const ReadOnlyDatabase&) = delete;

  bool opened() const { return open_result_ == SQLITE_OK; }
  // The text describes the latest SQLite call on this connection, so it must be fetched before
  // another query replaces it. A null handle means SQLite could not allocate one.
  std::string message() const {
    return db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
  }

  // Runs `sql` with `text` bound to its one parameter, if it has one, and
  // hands each row to `row`. False on an SQLite error.
  bool each(const char* sql, const std::function<void(sqlite3_stmt*)>& row,
            const char* text = nullptr) {
    sqlite3_stmt* statement = nullptr;
    // When preparing fails, the statement stays null and there is nothing to finalize. A missing
    // table or column shows up here, before a row is delivered.
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
      return false;
    }
    if (text != nullptr) {
      // SQLITE_STATIC makes SQLite keep the pointer without copying the text. That holds because
      // the statement is finalized before this method returns, while the caller's text is still
      // alive.
      sqlite3_bind_text(statement, 1, text, -1, SQLITE_STATIC);
    }
    // Declared outside the loop because the code that ended it decides the result: SQLITE_DONE
    // means that all rows were delivered, anything else that the query broke off, perhaps after
    // some rows.
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) row(statement);
    sqlite3_finalize(statement);
    return step == SQLITE_DONE;
  }

  // False can mean a missing table or a failed query. The caller tells them apart through
  // message().
  bool hasTable(const char* name) {
    bool found = false;
    const bool ok = each(
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
        [&](sqlite3_stmt*) { found = true; }, name);
    return ok && found;
  }

 private:
  sqlite3* db_ = nullptr;
  int open_result_ = SQLITE_OK;
};

// SQLite integers are signed, so the cast restores counts that wrapped when they were stored: -1
// reads back as 2^64 - 1. A NULL column reads as 0.
uint64_t unsignedColumn(sqlite3_stmt* statement, int column) {
  return static_cast<uint64_t>(sqlite3_column_int64(statement, column));
}

// Keeps the low 32 bits. Values that were 32-bit when stored come back unchanged.
uint32_t smallColumn(sqlite3_stmt* statement, int column) {
  return static_cast<uint32_t>(sqlite3_column_int64(statement, column));
}

std::string textColumn(sqlite3_stmt* statement, int column) {
  // The pointer belongs to SQLite and is valid only until the next step or conversion of the
  // column, so the text is copied into the returned string. It is null for a NULL column.
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// The pause counts of an extra_stats text; untouched when it has none.
void readPauses(const std::string& extra, SessionSample* sample) {
  if (extra.empty()) return;
  // The last argument turns exceptions off: malformed text gives a discarded value, which is not
  // an object and so fails the next check instead of ending the whole read.
  const nlohmann::json parsed = nlohmann::json::parse(extra, nullptr, false);
  if (!parsed.is_object()) return;
  sample->pause_triggers = parsed.value("pause_triggers", uint64_t{0});
  sample->pause_cycles = parsed.value("pause_cycles", uint64_t{0});
}

// The id at the end of the ORDER BY settles ties, so rows of one session with the same time keep
// their insertion order.
bool readSessions(ReadOnlyDatabase& db, StatsHistory* history) {
  return db.each(
      "SELECT snapshot_time, session_id, client_count, channel_count, "
      "total_messages_in, total_messages_out, extra_stats "
      "FROM session_snapshots ORDER BY snapshot_time, session_id, id",
      [&](sqlite3_stmt* row) {
        SessionSample s;
        s.time = sqlite3_column_int64(row, 0);
        s.session_id = smallColumn(row, 1);
        s.client_count = smallColumn(row, 2);
        s.channel_count = smallColumn(row, 3);
        s.server_messages_in = unsignedColumn(row, 4);
        s.server_messages_out = unsignedColumn(row, 5);
        // A NULL extra_stats arrives as an empty string and leaves both pause counts at 0.
        readPauses(textColumn(row, 6), &s);
        history->sessions.push_back(s);
      });
}

bool readChannels(ReadOnlyDatabase& db, StatsHistory* history) {
  return db.each(
      "SELECT snapshot_time, session_id, channel_id, publisher_count, "
      "subscriber_count, queue_size, messages_enqueued, messages_consumed "
      "FROM channel_snapshots "
      "ORDER BY snapshot_time, session_id, channel_id, id",
      [&](sqlite3_stmt* row) {
        ChannelSample c;
        c.time = sqlite3_column_int64(row, 0);
        c.session_id = smallColumn(row, 1);
        c.channel_id = smallColumn(row, 2);
        c.publisher_count = smallColumn(row, 3);
        c.subscriber_count = smallColumn(row, 4);
        c.queue_size = smallColumn(row, 5);
        c.frames_in = unsignedColumn(row, 6);
        c.frames_out = unsignedColumn(row, 7);
        history->channels.push_back(c);
      });
}

bool readCleanups(ReadOnlyDatabase& db, StatsHistory* history) {
  return db.each(
      "SELECT session_id, created_at, last_activity, cleaned_at, "
      "client_count, channel_count, reason FROM session_cleanup "
      "ORDER BY cleaned_at, id",
      [&](sqlite3_stmt* row) {
        SessionLifecycleStats c;
        c.session_id = smallColumn(row, 0);
        c.created_at = sqlite3_column_int64(row, 1);
        c.last_activity = sqlite3_column_int64(row, 2);
        c.cleaned_at = sqlite3_column_int64(row, 3);
        c.client_count = smallColumn(row, 4);
        c.channel_count = smallColumn(row, 5);
        c.reason = textColumn(row, 6);
        history->cleanups.push_back(c);
      });
}

// The event type is the bound parameter, passed after the callback, so rows of other types never
// reach it.
bool readJoins(ReadOnlyDatabase& db, StatsHistory* history) {
  return db.each(
      "SELECT timestamp, session_id, client_name, publish_channels "
      "FROM session_events WHERE event_type = ? ORDER BY timestamp, id",
      [&](sqlite3_stmt* row) {
        JoinRecord j;
        j.time = sqlite3_column_int64(row, 0);
        j.session_id = smallColumn(row, 1);
        j.client_name = textColumn(row, 2);
        j.publish_channels = textColumn(row, 3);
        history->joins.push_back(j);
      },
      "join");
}

bool readLatencies(ReadOnlyDatabase& db, StatsHistory* history) {
  return db.each(
      "SELECT snapshot_time, session_id, channel_id, frames_dropped, "
      "max_backlog, frames, wait_p50_us, wait_p90_us, wait_p99_us "
      "FROM channel_latency "
      "ORDER BY snapshot_time, session_id, channel_id, id",
      [&](sqlite3_stmt* row) {
        LatencySample l;
        l.time = sqlite3_column_int64(row, 0);
        l.session_id = smallColumn(row, 1);
        l.channel_id = smallColumn(row, 2);
        l.frames_dropped = unsignedColumn(row, 3);
        l.max_backlog = unsignedColumn(row, 4);
        l.frames = unsignedColumn(row, 5);
        l.wait_p50_us = unsignedColumn(row, 6);
        l.wait_p90_us = unsignedColumn(row, 7);
        l.wait_p99_us = unsignedColumn(row, 8);
        history->latencies.push_back(l);
      });
}

}  // namespace

bool StatsHistoryReader::read(const std::string& path, StatsHistory* history,
                              std::string* error) {
  // Passing an error code selects the overload that does not throw. A missing path, a directory
  // and a path whose status cannot be read all end in the same message.
  std::error_code code;
  if (!std::filesystem::is_regular_file(path, code)) {
    *error = "no statistics database at " + path;
    return false;
  }
  ReadOnlyDatabase db(path);
  if (!db.opened()) {
    *error = "cannot open " + path + ": " + db.message();
    return false;
  }
  // The first read of a file that is not a database fails here.
  const bool has_sessions = db.hasTable("session_snapshots");
  const bool has_channels = db.hasTable("channel_snapshots");
  if (!has_sessions || !has_channels) {
    // SQLite reports "not an error" after a successful call. That text therefore means the lookups
    // worked and a table is absent, while another text names the real failure, such as a file in a
    // different format.
    const std::string why = db.message();
    *error = path + " is not a KavoMesh statistics database (" +
             (why == "not an error" ? "no snapshot tables" : why) + ")";
    return false;
  }
  *history = StatsHistory();
  // The chain stops at the first failure, and the lists filled up to then stay in history. For the
  // last three tables, absence makes the left side of the || true, so the chain goes on with an
  // empty list.
  const bool ok =
      readSessions(db, history) && readChannels(db, history) &&
      (!db.hasTable("session_cleanup") || readCleanups(db, history)) &&
      (!db.hasTable("session_events") || readJoins(db, history)) &&
      (!db.hasTable("channel_latency") || readLatencies(db, history));
  if (!ok) *error = "cannot read " + path + ": " + db.message();
  return ok;
}

}  // namespace kavo
