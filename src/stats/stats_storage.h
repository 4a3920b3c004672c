#ifndef KAVO_STATS_STATS_STORAGE_H_
#define KAVO_STATS_STATS_STORAGE_H_

#include <cstdint>
#include <string>

#include "config/config.h"
#include "session/session_manager.h"

struct sqlite3;

namespace kavo {

// The statistics database: one SQLite file at db_dir/db_name holding join
// events, periodic session and channel snapshots and one row per session
// removed by the idle cleanup. Owned by the service; exists only when
// statistics are enabled.
//
// Thread-safe after initialize(): the one connection is opened in SQLite's
// serialized mode and every insert prepares, binds, steps and finalizes its
// own statement, so handler, collector and cleanup threads may insert at
// once. There is no lock of its own. initialize() must run before any other
// thread uses the object.
class StatsStorage {
 public:
  explicit StatsStorage(const Config& config);
  ~StatsStorage();  // closes the connection if it is open
  StatsStorage(const StatsStorage&) = delete;
  StatsStorage& operator=(const StatsStorage&) = delete;

  // Creates db_dir, backs up a database whose schema version is older than
  // the configured one, opens the connection and creates the tables.
  // Returns true when statistics are disabled (doing nothing) or when every
  // step succeeded; false after printing one error line otherwise.
  bool initialize();

  // Version stored in schema_info of the existing database file, read over
  // a temporary connection; 0 when there is no file, no table or no row.
  int readSchemaVersion();

  // Renames the database file to db_dir/kavo_stats_v<version>_<local
  // time>.db.bak, replacing a file of that name. Returns false (and prints
  // the error) when the rename fails.
  bool backupDatabase();

  // Creates the five base tables with their indexes (idempotent) and seeds
  // schema_info with the configured version when it is empty. False (after
  // printing the failing step) when a table cannot be created or there is no
  // connection; a failed seeding does not count.
  bool createTables();

  // Runs one statement text on the connection. On failure stores SQLite's
  // error text, or "Database not opened" without a connection, in `error`.
  bool execute(const std::string& sql, std::string* error = nullptr);

  // Inserts one row each. All return false at once, touching nothing, when
  // the storage is not initialized; otherwise whether the insert succeeded.
  // Nothing is printed.
  bool insertSessionEvent(const std::string& event_type, uint32_t session_id,
                          const std::string& client_name,
                          const std::string& publish_channels,
                          int64_t timestamp);
  bool insertSessionSnapshot(uint32_t session_id, int64_t snapshot_time,
                             uint32_t client_count, uint32_t channel_count,
                             uint64_t total_messages_in,
                             uint64_t total_messages_out);
  bool insertChannelSnapshot(uint32_t session_id, uint32_t channel_id,
                             int64_t snapshot_time, uint32_t publisher_count,
                             uint32_t subscriber_count, uint32_t queue_size,
                             uint64_t messages_enqueued,
                             uint64_t messages_consumed);

  // Creates session_cleanup on demand, inserts one row for `stats` and, when
  // console_output is on, prints the cleanup line. Called on the cleanup
  // thread with the session registry locked, so it never calls back into the
  // session manager. Returns false without printing when the insert fails.
  bool recordSessionCleanup(const SessionLifecycleStats& stats);

  // db_dir + "/" + db_name, joined as text.
  std::string databasePath() const;

 private:
  bool ready() const { return connection_ != nullptr && initialized_; }
  void seedSchemaInfo();
  void closeConnection();

  // Constant after construction.
  const Config& config_;

  // Written only by initialize() and the destructor, before and after every
  // other thread uses the storage; SQLite serializes use of the connection.
  sqlite3* connection_ = nullptr;
  bool initialized_ = false;
};

}  // namespace kavo

#endif  // KAVO_STATS_STATS_STORAGE_H_
