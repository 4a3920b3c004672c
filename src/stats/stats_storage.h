#ifndef KAVO_STATS_STATS_STORAGE_H_
#define KAVO_STATS_STATS_STORAGE_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "session/session_manager.h"

struct sqlite3;

namespace kavo {

// One row of channel_latency: what one channel's subscribers went through
// in one statistics interval. Waits are in microseconds, from the accepted
// publish to the hand-over to the subscriber's transport; the percentiles
// are estimated from the wait histogram's buckets.
struct ChannelLatencyRow {
  uint32_t session_id = 0;
  uint32_t channel_id = 0;
  int64_t snapshot_time = 0;
  uint64_t frames_dropped = 0;  // pushed out of the full queue
  uint64_t max_backlog = 0;     // the largest subscriber backlog at the time
  // Frames delivered over both paths, and their waits.
  uint64_t frames = 0;
  uint64_t wait_sum_us = 0;
  uint64_t wait_p50_us = 0;
  uint64_t wait_p90_us = 0;
  uint64_t wait_p99_us = 0;
  // The same per delivery path.
  uint64_t poll_frames = 0;
  uint64_t poll_p50_us = 0;
  uint64_t poll_p99_us = 0;
  uint64_t stream_frames = 0;
  uint64_t stream_p50_us = 0;
  uint64_t stream_p99_us = 0;
  // Both paths' bucket counts as a JSON array (not cumulative).
  std::string wait_buckets;
};

// The statistics database: one SQLite file at db_dir/db_name holding join
// events, periodic session and channel snapshots and one row per session
// removed by the idle cleanup. Owned by the service; exists only when
// statistics are enabled.
//
// The file runs in WAL journal mode with synchronous=NORMAL, so readers of
// the file never wait for the writer, and every statement waits up to the
// busy timeout for a lock held by another process before it fails.
//
// Thread-safe after initialize(): the one connection is opened in SQLite's
// serialized mode and every insert prepares, binds, steps and finalizes its
// own statement. There is no lock of its own. In the server only the
// StatsWriter thread writes, in batches; initialize() must run before any
// other thread uses the object.
class StatsStorage {
 public:
  static constexpr int kDefaultBusyTimeoutMs = 5000;

  explicit StatsStorage(const Config& config,
                        int busy_timeout_ms = kDefaultBusyTimeoutMs);
  ~StatsStorage();  // closes the connection if it is open
  StatsStorage(const StatsStorage&) = delete;
  StatsStorage& operator=(const StatsStorage&) = delete;

  // Creates db_dir, moves aside a database file that fails its quick_check,
  // cannot be written or has a schema version older than the configured
  // one, opens the connection and creates the tables.
  // Returns true when statistics are disabled (doing nothing) or when every
  // step succeeded; false after printing one error line otherwise.
  bool initialize();

  // Version stored in schema_info of the existing database file, read over
  // a temporary connection; 0 when there is no file, no table or no row.
  int readSchemaVersion();

  // Renames the database file to db_dir/kavo_stats_v<version>_<local
  // time>.db.bak, replacing a file of that name; a write-ahead log and its
  // index beside it move along with "-wal" and "-shm" appended, so that they
  // are never replayed into the fresh file. Returns false (and prints the
  // error) when the rename fails.
  bool backupDatabase();

  // Why the existing database file cannot be used ("quick_check failed:
  // ...", "file is not writable: ..."), or empty when it is usable or there
  // is none. A file merely locked by another process is usable.
  std::string checkExistingFile();

  // Creates the five base tables with their indexes (idempotent) and seeds
  // schema_info with the configured version when it is empty. False when a
  // table cannot be created or there is no connection, after printing the
  // failing step, or storing its line in `failure` when that is given; a
  // failed seeding does not count.
  bool createTables(std::string* failure = nullptr);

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
  // `extra_stats`, when not empty, is stored in the column of that name
  // (the collector writes the session's flow-control pauses there as JSON);
  // empty leaves the column NULL.
  bool insertSessionSnapshot(uint32_t session_id, int64_t snapshot_time,
                             uint32_t client_count, uint32_t channel_count,
                             uint64_t total_messages_in,
                             uint64_t total_messages_out,
                             const std::string& extra_stats = "");
  bool insertChannelSnapshot(uint32_t session_id, uint32_t channel_id,
                             int64_t snapshot_time, uint32_t publisher_count,
                             uint32_t subscriber_count, uint32_t queue_size,
                             uint64_t messages_enqueued,
                             uint64_t messages_consumed);

  // One channel_latency row, the table created with its indexes on the
  // first call: it stands beside the base schema, which it leaves alone.
  bool insertChannelLatency(const ChannelLatencyRow& row);

  // Creates session_cleanup on demand, inserts one row for `stats` and, when
  // console_output is on, prints the cleanup line. Returns false without
  // printing when the insert fails.
  bool recordSessionCleanup(const SessionLifecycleStats& stats);
  // The two halves of recordSessionCleanup, for a writer that prints only
  // once the row's transaction has committed.
  bool insertSessionCleanup(const SessionLifecycleStats& stats);
  void printCleanupLine(const SessionLifecycleStats& stats) const;

  // One transaction around several inserts. Each returns whether it
  // succeeded; rollbackBatch does nothing outside a transaction (SQLite
  // rolls some failures back by itself).
  bool beginBatch();
  bool commitBatch();
  void rollbackBatch();

  // SQLite's result code and message of the last failed call on the
  // connection; SQLITE_MISUSE and "Database not opened" without one.
  int lastErrorCode() const;
  std::string lastErrorMessage() const;

  // db_dir + "/" + db_name, joined as text.
  std::string databasePath() const;

 private:
  bool ready() const { return connection_ != nullptr && initialized_; }
  void seedSchemaInfo();
  void closeConnection();

  // Opens the connection on `path` and sets the busy timeout, WAL mode and
  // synchronous=NORMAL. False after printing the open error.
  bool openConnection(const std::string& path);

  // Constant after construction.
  const Config& config_;
  const int busy_timeout_ms_;

  // Written only by initialize() and the destructor, before and after every
  // other thread uses the storage; SQLite serializes use of the connection.
  sqlite3* connection_ = nullptr;
  bool initialized_ = false;
  // channel_latency exists; set by the first latency insert.
  std::atomic<bool> latency_table_ready_{false};
};

}  // namespace kavo

#endif  // KAVO_STATS_STATS_STORAGE_H_
