// Joins refused by the registry's limits: each refusal says which limit was
// hit and leaves the registry exactly as it was.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/session_manager.h"
#include "session_test_util.h"

namespace kavo {
namespace {

using test::joinRequest;

// Uses limits so small that a few joins reach them, and a clock that stands still because most
// tests here do not depend on time.
class SessionLimitsTest : public testing::Test {
 protected:
  // Static, so that it can supply the manager's initializer without relying on any member of the
  // fixture.
  static SessionLimits limits() {
    SessionLimits limits;
    limits.max_sessions = 2;
    limits.max_channels_per_session = 3;
    limits.max_client_name_bytes = 8;
    return limits;
  }

  // Joins with the debug lines swallowed.
  JoinSessionResponse join(const JoinSessionRequest& request) {
    testing::internal::CaptureStdout();
    JoinSessionResponse response = manager_.joinSession(request);
    testing::internal::GetCapturedStdout();
    return response;
  }

  SessionManager manager_{limits(), [] { return int64_t{1000}; }};
};

TEST_F(SessionLimitsTest, RefusesJoinsBeyondTheLimitsWithoutChangingAnything) {
  // Fills the registry first: two sessions is the maximum, and session 1 has room for just one
  // more channel.
  ASSERT_TRUE(join(joinRequest(1, "alice", {1, 2})).success());
  ASSERT_TRUE(join(joinRequest(2, "bob", {1})).success());
  // Each request runs into one limit. Session 1 holds channels 1 and 2, so a join naming 1, 3 and
  // 4 would bring it to four. The lists are also measured as sent: 1 four times over is a single
  // channel, but four entries exceed the limit of 3.
  struct Case {
    const char* name;
    JoinSessionRequest request;
    std::string error;
  } cases[] = {
      {"name one byte too long", joinRequest(1, "ninechars", {1}),
       "Client name too long: 9 bytes, limits.max_client_name_bytes is 8"},
      {"third session", joinRequest(3, "carol", {1}),
       "Session limit reached: the server already holds 2 sessions, "
       "limits.max_sessions is 2"},
      {"fourth channel of session 1", joinRequest(1, "carol", {1}, {3, 4}),
       "Channel limit exceeded: session 1 would have 4 channels, "
       "channel.max_channels_per_session is 3"},
      {"publish list longer than the limit, duplicates counted",
       joinRequest(2, "carol", {1, 1, 1, 1}),
       "Channel limit exceeded: the join names 4 publish channels, "
       "channel.max_channels_per_session is 3"},
      {"subscribe list longer than the limit",
       joinRequest(2, "carol", {}, {5, 6, 7, 8}),
       "Channel limit exceeded: the join names 4 subscribe channels, "
       "channel.max_channels_per_session is 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JoinSessionResponse response = join(c.request);
    EXPECT_FALSE(response.success());
    EXPECT_EQ(response.error(), c.error);
    EXPECT_EQ(response.client_count(), 0u);
  }
  // The counts are the same as after the two accepted joins, so no refused request left a client,
  // a channel or a third session behind.
  const std::vector<SessionSummary> sessions = manager_.snapshotSessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].client_count, 1u);
  EXPECT_EQ(sessions[0].channel_count, 2u);
  EXPECT_EQ(sessions[1].client_count, 1u);
  EXPECT_EQ(sessions[1].channel_count, 1u);
}

// Every limit is inclusive: a name of exactly 8 bytes and a session with exactly 3 channels are
// accepted. Bob sends six entries in total, but each list is measured on its own and together they
// name three channels.
TEST_F(SessionLimitsTest, AcceptsJoinsUpToTheLimits) {
  ASSERT_TRUE(join(joinRequest(1, "eightchr", {1, 2})).success());
  // Channels the session already has do not count again.
  const JoinSessionResponse third =
      join(joinRequest(1, "bob", {1, 2, 3}, {1, 2, 3}));
  EXPECT_TRUE(third.success()) << third.error();
  EXPECT_EQ(third.registered_channels_size(), 3);
  // A join of an existing session is not a new session.
  ASSERT_TRUE(join(joinRequest(2, "carol")).success());
  // The registry is full at this point with two sessions, and dave still gets in because his
  // session exists.
  EXPECT_TRUE(join(joinRequest(2, "dave")).success());
}

// The result is empty for an acceptable name and otherwise holds the same text a join would be
// refused with. value_or keeps a wrongly accepted name from reading an empty optional.
TEST_F(SessionLimitsTest, ChecksNamesForDataCalls) {
  EXPECT_FALSE(manager_.clientNameRefusal("eightchr"));
  EXPECT_EQ(manager_.clientNameRefusal("ninechars").value_or(""),
            "Client name too long: 9 bytes, limits.max_client_name_bytes is 8");
}

TEST_F(SessionLimitsTest, RemovedSessionsGiveBackTheirQueuedBytes) {
  SessionLimits limits;
  // The budget is exactly two frames with a five-byte sender name, as in alice, and a ten-byte
  // payload. The third frame is refused even though its payload is a single byte.
  limits.max_total_queue_bytes = 2 * Channel::frameCharge(5, 10);
  int64_t now = 0;
  // A separate manager, because this test needs its own limits and a clock it can move. The time
  // function refers to now, which therefore has to be declared before the manager.
  SessionManager manager(limits, [&now] { return now; });
  testing::internal::CaptureStdout();
  manager.joinSession(joinRequest(1, "alice", {1}));
  manager.joinSession(joinRequest(1, "bob", {}, {1}));
  testing::internal::GetCapturedStdout();
  auto channel = manager.findChannel(1, 1);
  ASSERT_EQ(channel->enqueue("alice", std::string(10, 'x')),
            EnqueueResult::kQueued);
  ASSERT_EQ(channel->enqueue("alice", std::string(10, 'y')),
            EnqueueResult::kQueued);
  EXPECT_EQ(channel->enqueue("alice", "z"), EnqueueResult::kServerQueueFull);
  EXPECT_EQ(manager.queuedBytes(), limits.max_total_queue_bytes);

  // An idle timeout of 1 us; the passes are run by hand.
  manager.startCleanupThread(1, int64_t{3600} * 1000000);
  // Both joins happened at time 0, so 10 us of idleness is beyond the limit of 1 us.
  now = 10;
  manager.cleanupIdleSessions();
  // The handler's reference keeps the channel, and its bytes, alive.
  EXPECT_EQ(manager.queuedBytes(), limits.max_total_queue_bytes);
  // Drops the last reference to the channel. Its destruction is what returns the charge of the
  // queued frames to the manager's total.
  channel.reset();
  EXPECT_EQ(manager.queuedBytes(), 0u);
}

}  // namespace
}  // namespace kavo
