// SessionManager's operator views: describing sessions and removing one
// subscription.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "session/session_manager.h"
#include "session_test_util.h"
#include "support/join_request.h"

namespace kavo {
namespace {

using test::joinRequest;
using Outcome = UnsubscribeResult::Outcome;

// Owns a manager on a hand-moved clock. The clock is declared first because the manager's time
// function reads it, so it must be built earlier and destroyed later.
class SessionIntrospectionTest : public testing::Test {
 protected:
  SessionIntrospectionTest() : sessions_([this] { return clock_.now(); }) {}

  void join(const JoinSessionRequest& request) {
    JoinSessionResponse response;
    test::quietly([&] { response = sessions_.joinSession(request); });
    ASSERT_TRUE(response.success());
  }
  // Enqueues straight on the channel. The channel has to exist already, so a join that declares it
  // must come first.
  void publish(uint32_t session, uint32_t channel, const std::string& name,
               int count) {
    auto found = sessions_.findChannel(session, channel);
    ASSERT_NE(found, nullptr);
    for (int i = 0; i < count; ++i) ASSERT_TRUE(found->enqueue(name, "x"));
  }

  test::FakeClock clock_{1'000'000};
  SessionManager sessions_;
};

TEST_F(SessionIntrospectionTest, DescribesTimesValuesClientsAndChannels) {
  // Alice's join creates the session at 1,000,000 and bob's comes 500 later. That gap lets the
  // test tell created_at, which stays, from last_activity, which moves to 1,000,500.
  JoinSessionRequest first = joinRequest(4, "alice", {1, 2});
  first.set_update_rate_hz(50);
  first.set_control_mode("sync");
  join(first);
  clock_.advance(500);
  // Bob proposes neither a rate nor a mode, so he is accepted into the sync session and its values
  // remain alice's.
  join(joinRequest(4, "bob", {}, {1}));
  join(joinRequest(9, "zed", {3}));
  publish(4, 1, "alice", 3);

  const auto all = sessions_.describeSessions();
  ASSERT_EQ(all.size(), 2u);
  const SessionDetail& session = all[0];
  EXPECT_EQ(session.session_id, 4u);
  EXPECT_EQ(session.created_at, 1'000'000);
  EXPECT_EQ(session.last_activity, 1'000'500);
  EXPECT_FLOAT_EQ(session.update_rate_hz, 50);
  EXPECT_EQ(session.control_mode, "sync");
  ASSERT_EQ(session.clients.size(), 2u);
  EXPECT_EQ(session.clients[0].client_name, "alice");
  EXPECT_EQ(session.clients[0].publish_channels, (std::set<uint32_t>{1, 2}));
  EXPECT_EQ(session.clients[1].subscribe_channels, (std::set<uint32_t>{1}));
  ASSERT_EQ(session.channels.size(), 2u);
  EXPECT_EQ(session.channels[0].channel_id, 1u);
  ASSERT_EQ(session.channels[0].subscribers.size(), 1u);
  // Bob has read none of the three frames, so his backlog equals everything published on the
  // channel.
  EXPECT_EQ(session.channels[0].subscribers[0].backlog, 3u);
  EXPECT_EQ(session.channels[1].queue_size, 0u);

  // With an id the description is limited to that session. An unknown id gives an empty list and
  // not an error.
  const auto only = sessions_.describeSessions(9);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].session_id, 9u);
  EXPECT_TRUE(sessions_.describeSessions(5).empty());
}

TEST_F(SessionIntrospectionTest, UnsubscribeFreesFramesAndForgetsTheChannel) {
  // Bob is the only subscriber of channel 1, so the five frames wait for him alone and can all be
  // released once he is gone.
  join(joinRequest(4, "alice", {1}));
  join(joinRequest(4, "bob", {}, {1, 2}));
  publish(4, 1, "alice", 5);
  const int64_t activity = sessions_.describeSessions(4)[0].last_activity;
  // Moves the clock away from the last join, so that an unsubscribe that refreshed last_activity
  // would show up in the comparison at the end.
  clock_.advance(1000);

  const UnsubscribeResult result = sessions_.unsubscribe(4, 1, "bob");
  EXPECT_EQ(result.outcome, Outcome::kDone);
  EXPECT_EQ(result.frames_released, 5u);
  const SessionDetail after = sessions_.describeSessions(4)[0];
  EXPECT_EQ(after.channels[0].queue_size, 0u);
  EXPECT_TRUE(after.channels[0].subscribers.empty());
  // Bob loses this one channel and nothing else: he remains a client of the session and keeps his
  // subscription to channel 2.
  EXPECT_EQ(after.clients[1].subscribe_channels, (std::set<uint32_t>{2}));
  EXPECT_EQ(after.last_activity,
            activity);  // an operator's call, not a client's
}

// The outcome names the first thing that is missing: the session, then the channel, then the
// subscription. A client that only publishes on the channel gets the same answer as an unknown
// name.
TEST_F(SessionIntrospectionTest, UnsubscribeRefusals) {
  join(joinRequest(4, "alice", {1}, {}));
  join(joinRequest(4, "bob", {}, {1}));
  struct Case {
    uint32_t session;
    uint32_t channel;
    const char* client;
    Outcome outcome;
  };
  const Case cases[] = {
      {5, 1, "bob", Outcome::kSessionNotFound},
      {4, 2, "bob", Outcome::kChannelNotFound},
      {4, 1, "alice", Outcome::kNotSubscribed},  // publisher only
      {4, 1, "nobody", Outcome::kNotSubscribed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.session) + "/" + std::to_string(c.channel) +
                 "/" + c.client);
    EXPECT_EQ(sessions_.unsubscribe(c.session, c.channel, c.client).outcome,
              c.outcome);
  }
  // Bob was named in two of the refused calls, yet his subscription to channel 1 of session 4 is
  // still there.
  EXPECT_EQ(sessions_.describeSessions(4)[0].channels[0].subscribers.size(),
            1u);
}

}  // namespace
}  // namespace kavo
