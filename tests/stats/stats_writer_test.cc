/*
 * Tests StatsWriter, which queues rows from callers and writes them to a StatsStorage on a thread
 * of its own. enqueue() adds to the queue, start() runs the thread, and flush() waits until the
 * queued rows have been tried, so tests flush or stop before they look at the database. Rows that
 * meet a lock are held, while endCycle() prints one summary of the failures since the last one and
 * prompts a retry. ExternalLock creates such a lock from a second connection, and the fixture's
 * short busy timeout makes it show quickly.
 */
#include "stats/stats_writer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "support/database_reader.h"
#include "support/output_capture.h"
#include "support/test_process.h"

namespace kavo {
namespace {

using test::captureOutput;
using test::DatabaseReader;
using test::quietly;
using test::Row;

SessionEventRow event(uint32_t session_id, const std::string& name) {
  return SessionEventRow{"join", session_id, name, "[],[]", 100};
}

SessionSnapshotRow snapshot(uint32_t session_id) {
  return SessionSnapshotRow{session_id, 200, 1, 1, 5, 6};
}

SessionLifecycleStats cleanup(uint32_t session_id) {
  SessionLifecycleStats stats;
  stats.session_id = session_id;
  stats.created_at = 1'000'000;
  stats.last_activity = 2'000'000;
  stats.cleaned_at = 14'000'000;
  stats.client_count = 2;
  stats.channel_count = 1;
  stats.reason = "idle_timeout";
  return stats;
}

// Another process's connection to the same file, holding its write lock.
class ExternalLock {
 public:
  // In WAL mode this lock stops other writers but not readers. It is held from here until the
  // destructor rolls back, so the scope of the object is the length of the outage.
  explicit ExternalLock(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  ~ExternalLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

// A writer on a fresh database whose busy timeout is short, so that a held
// lock makes a write fail quickly.
class StatsWriterTest : public ::testing::Test {
 protected:
  // storage_ is built from config_ before this body runs, so both settings have to be filled in
  // before initialize() is called.
  StatsWriterTest() {
    config_.stats.enable_stats = true;
    config_.stats.db_dir = dir_.path();
    bool ok = false;
    quietly([&] { ok = storage_.initialize(); });
    EXPECT_TRUE(ok);
  }

  std::vector<Row> events() {
    // Reads over a connection of its own and so sees committed rows only.
    return DatabaseReader(storage_.databasePath())
        .rows("SELECT session_id, client_name FROM session_events ORDER BY id");
  }

  // What endCycle printed on standard error.
  std::string endCycle(StatsWriter& writer) {
    return captureOutput([&] { writer.endCycle(); }).err;
  }

  test::TempDir dir_;
  Config config_;
  StatsStorage storage_{config_, /*busy_timeout_ms=*/50};
};

TEST_F(StatsWriterTest, WritesRowsInOrderAndPrintsCleanupOnceCommitted) {
  StatsWriter writer(storage_);
  writer.start();
  // flush() belongs inside the capture, because the cleanup line is printed only once the rows are
  // committed.
  const std::string out = captureOutput([&] {
                            writer.enqueue(event(1, "alice"));
                            writer.enqueue(snapshot(1));
                            writer.enqueue(cleanup(7));
                            writer.enqueue(event(2, "bob"));
                            writer.flush();
                          }).out;
  EXPECT_EQ(out,
            "[Session Cleanup] Session 7 cleaned (idle for 12s, clients: 2, "
            "channels: 1)\n");
  EXPECT_EQ(events(), (std::vector<Row>{{"1", "alice"}, {"2", "bob"}}));
  DatabaseReader db(storage_.databasePath());
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM session_snapshots"), "1");
  EXPECT_EQ(db.value("SELECT session_id FROM session_cleanup"), "7");
  EXPECT_EQ(endCycle(writer), "");
}

TEST_F(StatsWriterTest, LockedDatabaseKeepsRowsAndRetriesAtTheNextCycle) {
  StatsWriter writer(storage_);
  {
    ExternalLock lock(storage_.databasePath());
    // Queued before the thread runs, so that they form one batch.
    for (uint32_t i = 1; i <= 3; ++i) writer.enqueue(event(i, "n"));
    writer.enqueue(cleanup(9));
    const test::CapturedOutput printed = captureOutput([&] {
      writer.start();
      writer.flush();  // the batch failed and is held
      EXPECT_EQ(writer.queuedRows(), 4u);
      // Prints the line for the first attempt's 4 failed writes and sets off the second attempt.
      // That one fails too, and its failure counts for the next cycle.
      writer.endCycle();
      writer.flush();  // retried at once, still locked
      EXPECT_EQ(writer.queuedRows(), 4u);
    });
    // One line for the cycle, however many attempts failed.
    EXPECT_EQ(printed.err,
              "❌ Stats database write failed: database is locked (4 row "
              "writes failed, 4 rows waiting to be retried, 0 rows dropped "
              "this cycle)\n");
    EXPECT_EQ(printed.out, "");  // the cleanup line waits for the commit
  }
  // Queued behind the held rows, it must also be written after them.
  writer.enqueue(event(4, "late"));
  EXPECT_NE(endCycle(writer), "");  // the retry's failure
  writer.flush();
  EXPECT_EQ(writer.queuedRows(), 0u);
  EXPECT_EQ(events(), (std::vector<Row>{
                          {"1", "n"}, {"2", "n"}, {"3", "n"}, {"4", "late"}}));
  EXPECT_EQ(endCycle(writer), "");  // nothing failed since
}

TEST_F(StatsWriterTest, FullQueueDropsAndCountsRows) {
  StatsWriter writer(storage_, /*capacity=*/2);
  EXPECT_TRUE(writer.enqueue(event(1, "a")));
  EXPECT_TRUE(writer.enqueue(event(2, "b")));
  EXPECT_FALSE(writer.enqueue(event(3, "c")));
  // No thread has run yet, so no write has failed: the two rows kept are waiting and the third is
  // counted as dropped.
  EXPECT_EQ(endCycle(writer),
            "❌ Stats database write failed: write queue full (0 row writes "
            "failed, 2 rows waiting to be retried, 1 rows dropped this "
            "cycle)\n");
  writer.start();
  writer.flush();
  EXPECT_EQ(events(), (std::vector<Row>{{"1", "a"}, {"2", "b"}}));
}

TEST_F(StatsWriterTest, RowThatCanNeverBeWrittenIsDroppedAndOthersStay) {
  // A missing table, unlike a lock, will not go away by waiting. Only the snapshot is given up;
  // the events around it in the queue are committed.
  ASSERT_TRUE(storage_.execute("DROP TABLE session_snapshots"));
  StatsWriter writer(storage_);
  writer.start();
  writer.enqueue(event(1, "a"));
  writer.enqueue(snapshot(1));
  writer.enqueue(event(2, "b"));
  writer.flush();
  EXPECT_EQ(events(), (std::vector<Row>{{"1", "a"}, {"2", "b"}}));
  EXPECT_EQ(endCycle(writer),
            "❌ Stats database write failed: no such table: "
            "session_snapshots (0 row writes failed, 0 rows waiting to be "
            "retried, 1 rows dropped this cycle)\n");
}

TEST_F(StatsWriterTest, StopWritesWhatIsQueuedAndRefusesLaterRows) {
  {
    StatsWriter writer(storage_);
    writer.enqueue(event(1, "a"));  // queued before the thread runs
    writer.start();
    writer.enqueue(event(2, "b"));
    // stop() returns after the queue is written, including the row queued before start(), and the
    // queue then refuses row 3.
    writer.stop();
    EXPECT_FALSE(writer.enqueue(event(3, "c")));
  }
  EXPECT_EQ(events(), (std::vector<Row>{{"1", "a"}, {"2", "b"}}));
}

TEST_F(StatsWriterTest, StopReportsRowsItCouldNotWrite) {
  StatsWriter writer(storage_);
  writer.start();
  ExternalLock lock(storage_.databasePath());
  writer.enqueue(event(1, "a"));
  writer.flush();  // failed once; stop does not wait for another attempt
  // There will be no further cycle, so the row counts as dropped and not as waiting, and stop()
  // prints the summary itself.
  EXPECT_EQ(captureOutput([&] { writer.stop(); }).err,
            "❌ Stats database write failed: database is locked (1 row writes "
            "failed, 0 rows waiting to be retried, 1 rows dropped this "
            "cycle)\n");
}

}  // namespace
}  // namespace kavo
