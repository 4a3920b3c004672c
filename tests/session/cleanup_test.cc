/*
 * Tests the removal of idle sessions by moving a fake clock and then looking at which sessions
 * remain and what the removal callback recorded. Most tests arm the manager with a timeout, join
 * sessions, advance the clock and run a cleanup pass by hand, so the outcome does not depend on
 * real time. The last test lets the background thread run the passes itself and waits for the
 * callback. What must vanish with a session, such as flow windows and acknowledgements, is checked
 * next to what must survive, such as a channel still in use.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "session/session_manager.h"
#include "session_test_util.h"

namespace kavo {
namespace {

using test::joinRequest;

// All times are in microseconds. kHour is 3'600'000'000, which does not fit in a signed 32-bit
// integer, hence int64_t.
constexpr int64_t kSecond = 1'000'000;
constexpr int64_t kStart = 1'700'000'000 * kSecond;
constexpr int64_t kHour = 3600 * kSecond;

// Records every removal; the callback runs on the cleanup thread.
class Removals {
 public:
  // The callback keeps a pointer to this object, so the object must outlive every pass that may
  // call it.
  CleanupCallback callback() {
    return [this](const SessionLifecycleStats& record) {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(record);
      changed_.notify_all();
    };
  }
  std::vector<SessionLifecycleStats> records() {
    // Returns a copy made under the lock, so a test can inspect it while the cleanup thread adds
    // more.
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  // Waits until `count` removals were seen; false after a generous limit.
  bool waitFor(size_t count) {
    // The count is checked before waiting, so removals that came earlier are not missed. The mutex
    // is released during the wait, which lets the callback add its record.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return records_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SessionLifecycleStats> records_;
};

// Cleanup passes driven by hand against a fake clock. The thread started
// here waits an hour, so it never runs a pass of its own; it only carries
// the idle timeout.
class CleanupTest : public testing::Test {
 protected:
  void SetUp() override { manager_.setCleanupCallback(removals_.callback()); }
  // Must come before a manual pass that is expected to remove something, since the timeout is set
  // only here.
  void arm(int64_t idle_timeout_us) {
    manager_.startCleanupThread(idle_timeout_us, kHour);
  }
  void join(JoinSessionRequest request) {
    JoinSessionResponse response;
    test::quietly([&] { response = manager_.joinSession(request); });
    ASSERT_TRUE(response.success());
  }
  void join(uint32_t session_id) { join(joinRequest(session_id, "alice")); }

  test::FakeClock clock_{kStart};
  Removals removals_;
  // Declared last and so destroyed first: the manager uses the clock and the removal log through
  // captured pointers, and both must still exist while it shuts down.
  SessionManager manager_{[this] { return clock_.now(); }};
};

TEST_F(CleanupTest, RemovesOnlySessionsIdleLongerThanTheTimeout) {
  arm(10 * kSecond);
  join(1);
  struct Step {
    int64_t now;
    bool exists;
  } steps[] = {
      {kStart + 10 * kSecond, true},       // exactly the timeout stays
      {kStart + 10 * kSecond + 1, false},  // one microsecond more goes
  };
  for (const Step& step : steps) {
    clock_.set(step.now);
    // Both steps use the same session, so the second also shows that findSession() does not count
    // as activity. Had the lookup refreshed the session, it would be idle for only one
    // microsecond.
    manager_.cleanupIdleSessions();
    EXPECT_EQ(manager_.findSession(1), step.exists) << step.now - kStart;
  }
}

TEST_F(CleanupTest, ReportsRemovalsAscendingWithOnePassTime) {
  arm(10 * kSecond);
  // Joined as 3, 1, 2, so the ascending order of the records cannot come from the join order.
  for (uint32_t id : {3u, 1u, 2u}) join(id);
  clock_.advance(11 * kSecond);
  manager_.cleanupIdleSessions();
  const auto records = removals_.records();
  ASSERT_EQ(records.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].session_id, i + 1);
    EXPECT_EQ(records[i].cleaned_at, kStart + 11 * kSecond);
    EXPECT_EQ(records[i].created_at, kStart);
    EXPECT_EQ(records[i].last_activity, kStart);  // joined, never used
    EXPECT_EQ(records[i].reason, "idle_timeout");
  }
  EXPECT_TRUE(manager_.snapshotSessions().empty());
}

TEST_F(CleanupTest, RecordDescribesTheRemovedSession) {
  arm(10 * kSecond);
  join(joinRequest(4, "bob", {1, 2}, {3}));
  join(joinRequest(4, "alice", {1}, {}));
  join(5);
  clock_.advance(4 * kSecond);
  manager_.touchSession(4);  // refreshed: 4 s
  clock_.advance(2 * kSecond);
  // Asking for channel information counts as activity, just as touchSession() does.
  manager_.getChannelInfo(5, 0);  // refreshed: 6 s
  clock_.advance(11 * kSecond);   // 17 s: 4 idle 13 s, 5 idle 11 s
  manager_.cleanupIdleSessions();

  const auto records = removals_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].session_id, 4u);
  EXPECT_EQ(records[0].created_at, kStart);
  EXPECT_EQ(records[0].last_activity, kStart + 4 * kSecond);
  EXPECT_EQ(records[0].client_count, 2u);
  // Channels 1, 2 and 3 are counted once each, although alice names channel 1 again.
  EXPECT_EQ(records[0].channel_count, 3u);
  EXPECT_EQ(records[1].last_activity, kStart + 6 * kSecond);
  EXPECT_EQ(records[1].channel_count, 0u);
}

TEST_F(CleanupTest, SessionActiveInTheFutureStays) {
  arm(10 * kSecond);
  join(1);
  // The idle time is now minus one hour. Treated as unsigned, it would look enormous and the
  // session would be removed.
  clock_.set(kStart - kHour);  // wall clock set back
  manager_.cleanupIdleSessions();
  EXPECT_TRUE(manager_.findSession(1));
}

TEST_F(CleanupTest, RemovesSilentlyWithoutCallback) {
  arm(10 * kSecond);
  manager_.setCleanupCallback(nullptr);
  join(1);
  clock_.advance(11 * kSecond);
  manager_.cleanupIdleSessions();
  EXPECT_FALSE(manager_.findSession(1));
  EXPECT_TRUE(removals_.records().empty());
}

TEST_F(CleanupTest, HandlerKeepsItsChannelAfterTheSessionIsRemoved) {
  arm(10 * kSecond);
  join(joinRequest(1, "alice", {1}, {}));
  join(joinRequest(1, "bob", {}, {1}));
  // Taken before the removal, as a request handler would hold it. The manager forgets the channel
  // afterwards, but this handle must keep it alive, with its clients still registered.
  auto channel = manager_.findChannel(1, 1);
  clock_.advance(11 * kSecond);
  manager_.cleanupIdleSessions();
  EXPECT_EQ(manager_.findChannel(1, 1), nullptr);
  ASSERT_EQ(channel->enqueue("alice", "late"), EnqueueResult::kQueued);
  EXPECT_EQ(test::payloads(channel->dequeue("bob", 0)),
            std::vector<std::string>{"late"});
}

TEST_F(CleanupTest, RemovalForgetsFlowWindowsAndAcks) {
  arm(10 * kSecond);
  for (uint32_t id : {1u, 2u}) {
    join(joinRequest(id, "alice", {1}, {}));
    join(joinRequest(id, "bob", {}, {1}));
    for (int i = 0; i < 7; ++i) manager_.countPublished(id, "alice");
    manager_.recordAck(id, "bob", 1, 40);
  }
  clock_.advance(6 * kSecond);
  // Session 2 is refreshed at 6 s and is idle for only 5 s at the pass. It is the control: its 7
  // counted frames and its ack of 40 must survive the removal of session 1.
  manager_.touchSession(2);
  clock_.advance(5 * kSecond);  // only session 1 is idle for 11 s
  manager_.cleanupIdleSessions();

  EXPECT_EQ(manager_.flowWindowCount(1, "alice"), 0u);
  EXPECT_FALSE(manager_.findFlowControlStats(1, "alice").has_value());
  EXPECT_EQ(manager_.ackedSequence(1, "bob", 1), 0u);
  EXPECT_EQ(manager_.flowWindowCount(2, "alice"), 7u);
  EXPECT_EQ(manager_.ackedSequence(2, "bob", 1), 40u);

  // A new session 1 under the same names starts from empty windows.
  join(joinRequest(1, "alice", {1}, {}));
  join(joinRequest(1, "bob", {}, {1}));
  // The names match those of the removed session, so leftover state would show up here as 7 + 4 =
  // 11 counted frames instead of 4.
  for (int i = 0; i < 4; ++i) manager_.countPublished(1, "alice");
  EXPECT_EQ(manager_.computeFlowControl(1, "alice").action(),
            FlowControlAction::CONTINUE);
  EXPECT_EQ(manager_.flowWindowCount(1, "alice"), 4u);
}

TEST_F(CleanupTest, RejoinCreatesAFreshSessionWithNewParameters) {
  arm(10 * kSecond);
  JoinSessionRequest first = joinRequest(1, "alice");
  first.set_update_rate_hz(30);
  join(first);
  clock_.advance(11 * kSecond);
  manager_.cleanupIdleSessions();
  // Differs from the first join in both client and rate. A rate of 60 and a client count of 1 show
  // that neither the old rate of 30 nor alice carried over.
  JoinSessionRequest second = joinRequest(1, "bob");
  second.set_update_rate_hz(60);
  JoinSessionResponse response;
  test::quietly([&] { response = manager_.joinSession(second); });
  EXPECT_TRUE(response.success());
  EXPECT_EQ(response.update_rate_hz(), 60.0f);
  EXPECT_EQ(response.client_count(), 1u);
}

TEST_F(CleanupTest, SecondStartKeepsTheFirstSettings) {
  arm(10 * kSecond);
  arm(0);  // ignored: the thread runs
  join(1);
  clock_.advance(5 * kSecond);
  // Idle for 5 s: a timeout of 0 would remove the session, the first setting of 10 s keeps it.
  manager_.cleanupIdleSessions();
  EXPECT_TRUE(manager_.findSession(1));
}

TEST_F(CleanupTest, StopIsPromptAndNeedsNoRunningThread) {
  manager_.stopCleanupThread();  // never started: returns at once
  arm(10 * kSecond);
  // Measured with the real clock, because the fake one does not move by itself. Five minutes
  // leaves ample room for a slow machine and is still far below the one-hour interval.
  const auto before = std::chrono::steady_clock::now();
  manager_.stopCleanupThread();  // does not wait out the hour
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::minutes(5));
  manager_.stopCleanupThread();
}

// The real thread with a short interval, against the fake clock.
TEST_F(CleanupTest, ThreadRemovesIdleSessionsUntilStopped) {
  // Joined and aged before the thread starts, so its first pass already finds the session idle.
  join(1);
  clock_.advance(11 * kSecond);
  manager_.startCleanupThread(10 * kSecond, 20'000);  // 20 ms
  ASSERT_TRUE(removals_.waitFor(1));
  manager_.stopCleanupThread();

  join(2);  // idle at once, but no pass runs after stop
  clock_.advance(11 * kSecond);
  EXPECT_TRUE(manager_.findSession(2));

  // Restarted with back-to-back passes; stop still gets in.
  manager_.startCleanupThread(10 * kSecond, 0);
  // The log still holds the removal of session 1, so waiting for two records means waiting for
  // session 2.
  ASSERT_TRUE(removals_.waitFor(2));
  manager_.stopCleanupThread();
  const auto records = removals_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].session_id, 1u);
  EXPECT_EQ(records[1].session_id, 2u);
}

}  // namespace
}  // namespace kavo
