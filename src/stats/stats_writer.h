#ifndef KAVO_STATS_STATS_WRITER_H_
#define KAVO_STATS_STATS_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <variant>

#include "common/cond_var.h"
#include "common/mutex.h"
#include "session/session_manager.h"
#include "stats/stats_storage.h"

namespace kavo {

// One row of each statistics table, as the writer queues it.
struct SessionEventRow {
  std::string event_type;
  uint32_t session_id = 0;
  std::string client_name;
  std::string publish_channels;
  int64_t timestamp = 0;
};

struct SessionSnapshotRow {
  uint32_t session_id = 0;
  int64_t snapshot_time = 0;
  uint32_t client_count = 0;
  uint32_t channel_count = 0;
  uint64_t total_messages_in = 0;
  uint64_t total_messages_out = 0;
  // JSON text for the extra_stats column; empty leaves it NULL.
  std::string extra_stats;
};

struct ChannelSnapshotRow {
  uint32_t session_id = 0;
  uint32_t channel_id = 0;
  int64_t snapshot_time = 0;
  uint32_t publisher_count = 0;
  uint32_t subscriber_count = 0;
  uint32_t queue_size = 0;
  uint64_t messages_enqueued = 0;
  uint64_t messages_consumed = 0;
};

// A session_cleanup row; its console line is printed once it is committed.
using StatsRow =
    std::variant<SessionEventRow, SessionSnapshotRow, ChannelSnapshotRow,
                 SessionLifecycleStats, ChannelLatencyRow>;

// Writes statistics rows to the database on a thread of its own, so that no
// handler, no cleanup pass and no collector cycle waits for the disk. Rows
// are queued in the order they come and written in that order, many to a
// transaction. The queue is bounded: a row that finds it full is dropped
// and counted.
//
// A batch that fails for a reason that may pass (a lock held by another
// process beyond the busy timeout, a full disk, an I/O error) stays queued
// and is tried again after the next endCycle; a row that fails for any other
// reason is dropped. endCycle prints at most one error line for everything
// that failed since the previous one, with the counts.
//
// Owned by the service, between the storage it writes to (which must
// outlive it) and the collector that feeds it. enqueue and endCycle are
// thread-safe; start and stop are called by the owner.
class StatsWriter {
 public:
  static constexpr size_t kDefaultCapacity = 100000;

  explicit StatsWriter(StatsStorage& storage,
                       size_t capacity = kDefaultCapacity);
  // Stops the thread (see stop).
  ~StatsWriter();
  StatsWriter(const StatsWriter&) = delete;
  StatsWriter& operator=(const StatsWriter&) = delete;

  void start();
  // Writes what is queued (one attempt, failures reported), then joins the
  // thread. Rows queued after stop are dropped.
  void stop();

  // Queues `row`; false (the row dropped and counted) when the queue is
  // full or the writer is stopped. Never waits for the disk.
  bool enqueue(StatsRow row);

  // Ends a statistics cycle: prints one error line when writes failed or
  // rows were dropped since the previous call, and lets rows held after a
  // failure be tried again.
  void endCycle();

  // Waits until every queued row has been written or is held for the next
  // cycle. For tests and benchmarks.
  void flush();

  // Rows waiting (held ones included).
  size_t queuedRows() const;

 private:
  // What became of one batch.
  struct BatchResult {
    std::deque<StatsRow> held;  // to try again, in order
    uint64_t failed = 0;        // rows whose write failed
    uint64_t dropped = 0;       // rows given up
    std::string error;          // SQLite's message of the last failure
  };

  void run();
  BatchResult writeBatch(std::deque<StatsRow> batch);
  // writeBatch, with whatever it throws caught: the batch's rows then count
  // as dropped, so the thread never ends on an exception.
  BatchResult writeGuarded(std::deque<StatsRow> batch);
  // Inserts one row; the caller holds the transaction.
  bool insert(const StatsRow& row);
  void printCommittedLines(const std::deque<StatsRow>& batch) const;
  // The error line for the counts, or empty when nothing failed.
  std::string takeFailureLine() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // Constant after construction. Only the writer thread (and stop, after
  // joining it) touches the storage.
  StatsStorage& storage_;
  const size_t capacity_;

  // Guards every member below it down to the thread; the thread waits on
  // wake_ for rows or stop, flush waits on idle_. Never held while SQLite
  // runs or while printing.
  mutable Mutex mutex_;
  CondVar wake_;
  CondVar idle_;
  std::deque<StatsRow> queue_ ABSL_GUARDED_BY(mutex_);
  // The front of queue_ failed; wait for endCycle.
  bool hold_ ABSL_GUARDED_BY(mutex_) = false;
  // A batch is out of queue_ and being written.
  bool writing_ ABSL_GUARDED_BY(mutex_) = false;
  // Stop asked; no more rows are taken.
  bool stopping_ ABSL_GUARDED_BY(mutex_) = false;
  bool running_ ABSL_GUARDED_BY(mutex_) = false;
  // Rows whose write failed since the last line.
  uint64_t failed_ ABSL_GUARDED_BY(mutex_) = 0;
  // Rows lost since the last line.
  uint64_t dropped_ ABSL_GUARDED_BY(mutex_) = 0;
  std::string last_error_ ABSL_GUARDED_BY(mutex_);

  // Declared last: joined (by stop) while everything it uses exists.
  std::thread thread_;
};

}  // namespace kavo

#endif  // KAVO_STATS_STATS_WRITER_H_
