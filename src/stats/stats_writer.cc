#include "stats/stats_writer.h"

#include <sqlite3.h>

#include <exception>
#include <utility>
#include <vector>

#include "common/console.h"

namespace kavo {
namespace {

// Failures that may pass by the next cycle: a lock held elsewhere, a full
// disk, an I/O error, a file made read-only underneath.
bool mayPass(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_NOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace

StatsWriter::StatsWriter(StatsStorage& storage, size_t capacity)
    : storage_(storage), capacity_(capacity) {}

StatsWriter::~StatsWriter() { stop(); }

void StatsWriter::start() {
  MutexLock lock(mutex_);
  if (running_ || stopping_) return;
  running_ = true;
  thread_ = std::thread(&StatsWriter::run, this);
}

void StatsWriter::stop() {
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notifyAll();
  if (thread_.joinable()) thread_.join();
  std::string line;
  {
    MutexLock lock(mutex_);
    dropped_ += queue_.size();
    queue_.clear();
    running_ = false;
    line = takeFailureLine();
  }
  idle_.notifyAll();
  if (!line.empty()) Console::err(line);
}

bool StatsWriter::enqueue(StatsRow row) {
  {
    MutexLock lock(mutex_);
    if (stopping_ || queue_.size() >= capacity_) {
      ++dropped_;
      if (last_error_.empty()) {
        last_error_ = stopping_ ? "writer stopped" : "write queue full";
      }
      return false;
    }
    queue_.push_back(std::move(row));
  }
  wake_.notifyOne();
  return true;
}

void StatsWriter::endCycle() {
  std::string line;
  {
    MutexLock lock(mutex_);
    line = takeFailureLine();
    hold_ = false;
  }
  wake_.notifyOne();
  if (!line.empty()) Console::err(line);
}

void StatsWriter::flush() {
  MutexLock lock(mutex_);
  while (writing_ || !(queue_.empty() || hold_ || !running_)) {
    idle_.wait(mutex_);
  }
}

size_t StatsWriter::queuedRows() const {
  MutexLock lock(mutex_);
  return queue_.size();
}

std::string StatsWriter::takeFailureLine() {
  if (failed_ == 0 && dropped_ == 0) return "";
  std::string line = "❌ Stats database write failed: " + last_error_ + " (" +
                     std::to_string(failed_) + " row writes failed, " +
                     std::to_string(queue_.size()) +
                     " rows waiting to be retried, " +
                     std::to_string(dropped_) + " rows dropped this cycle)";
  failed_ = 0;
  dropped_ = 0;
  last_error_.clear();
  return line;
}

void StatsWriter::run() {
  // Locked by hand: the lock is let go while a batch is written.
  mutex_.lock();
  while (true) {
    while (!stopping_ && (queue_.empty() || hold_)) wake_.wait(mutex_);
    // Only when stopping: nothing left, or rows that failed this cycle and
    // would hold the shutdown up for another busy timeout.
    if (queue_.empty() || hold_) break;
    std::deque<StatsRow> batch;
    batch.swap(queue_);
    writing_ = true;
    mutex_.unlock();
    BatchResult result = writeGuarded(std::move(batch));
    mutex_.lock();
    writing_ = false;
    failed_ += result.failed;
    dropped_ += result.dropped;
    if (!result.error.empty()) last_error_ = result.error;
    // Held rows go back in front of anything queued meanwhile, so that
    // each table keeps its order, and wait for the next cycle.
    if (!result.held.empty()) hold_ = true;
    while (!result.held.empty()) {
      queue_.push_front(std::move(result.held.back()));
      result.held.pop_back();
    }
    idle_.notifyAll();
  }
  mutex_.unlock();
  idle_.notifyAll();
}

StatsWriter::BatchResult StatsWriter::writeGuarded(std::deque<StatsRow> batch) {
  const size_t rows = batch.size();
  BatchResult result;
  try {
    return writeBatch(std::move(batch));
  } catch (const std::exception& e) {
    result.error = e.what();
  } catch (...) {
    result.error = "an exception of unknown type";
  }
  // What the batch was doing is unknown: its rows are given up, and the
  // failure is reported in the cycle's line like any other.
  result.dropped = rows;
  try {
    storage_.rollbackBatch();
  } catch (...) {
  }
  return result;
}

StatsWriter::BatchResult StatsWriter::writeBatch(std::deque<StatsRow> batch) {
  BatchResult result;
  // Rows that failed for good leave the batch; the others stay in order.
  auto giveUp = [&](std::deque<StatsRow> rows) {
    result.error = storage_.lastErrorMessage();
    if (mayPass(storage_.lastErrorCode())) {
      result.failed += rows.size();
      result.held = std::move(rows);
    } else {
      result.dropped += rows.size();
    }
  };
  if (!storage_.beginBatch()) {
    giveUp(std::move(batch));
    return result;
  }
  std::deque<StatsRow> kept;
  while (!batch.empty()) {
    if (insert(batch.front())) {
      kept.push_back(std::move(batch.front()));
      batch.pop_front();
      continue;
    }
    if (mayPass(storage_.lastErrorCode())) {
      // The whole transaction is tried again, the rows already inserted
      // in it included.
      result.error = storage_.lastErrorMessage();
      storage_.rollbackBatch();
      for (StatsRow& row : batch) kept.push_back(std::move(row));
      result.failed += kept.size();
      result.held = std::move(kept);
      return result;
    }
    ++result.dropped;
    result.error = storage_.lastErrorMessage();
    batch.pop_front();
  }
  if (!storage_.commitBatch()) {
    giveUp(std::move(kept));
    storage_.rollbackBatch();
    return result;
  }
  printCommittedLines(kept);
  return result;
}

bool StatsWriter::insert(const StatsRow& row) {
  if (const auto* event = std::get_if<SessionEventRow>(&row)) {
    return storage_.insertSessionEvent(
        event->event_type, event->session_id, event->client_name,
        event->publish_channels, event->timestamp);
  }
  if (const auto* session = std::get_if<SessionSnapshotRow>(&row)) {
    return storage_.insertSessionSnapshot(
        session->session_id, session->snapshot_time, session->client_count,
        session->channel_count, session->total_messages_in,
        session->total_messages_out, session->extra_stats);
  }
  if (const auto* channel = std::get_if<ChannelSnapshotRow>(&row)) {
    return storage_.insertChannelSnapshot(
        channel->session_id, channel->channel_id, channel->snapshot_time,
        channel->publisher_count, channel->subscriber_count,
        channel->queue_size, channel->messages_enqueued,
        channel->messages_consumed);
  }
  if (const auto* latency = std::get_if<ChannelLatencyRow>(&row)) {
    return storage_.insertChannelLatency(*latency);
  }
  return storage_.insertSessionCleanup(std::get<SessionLifecycleStats>(row));
}

void StatsWriter::printCommittedLines(const std::deque<StatsRow>& batch) const {
  for (const StatsRow& row : batch) {
    if (const auto* cleanup = std::get_if<SessionLifecycleStats>(&row)) {
      storage_.printCleanupLine(*cleanup);
    }
  }
}

}  // namespace kavo
