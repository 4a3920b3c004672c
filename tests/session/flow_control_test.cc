/*
 * Exercises how SessionManager paces publishers, along with its record of acknowledgements and its
 * lookup of another client. Each frame takes two calls in a fixed order: countPublished raises the
 * sender's window count, then computeFlowControl compares the counts of the session's clients and
 * answers CONTINUE or PAUSE_CYCLES. In a ready async session of several clients, with the default
 * window of 10, the rule applies once a count reaches 11, and applying it puts the counts back to
 * 0 whatever the answer. Pause statistics are kept apart from the counts, so clearing one leaves
 * the other as it was.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/session_manager.h"
#include "session_test_util.h"

namespace kavo {
namespace {

using test::joinRequest;

// A session whose clients all publish on channel 1.
class FlowControlTest : public testing::Test {
 protected:
  // Joins the names in order, all with the same settings. The first join fixes the threshold and
  // the control mode for the session, so a test that wants other settings needs a new session id.
  void joinAll(const std::vector<std::string>& names, float threshold = 1.0f,
               uint32_t expected_clients = 0,
               const std::string& control_mode = "") {
    for (const auto& name : names) {
      JoinSessionRequest request = joinRequest(session_, name, {1});
      request.set_speed_ratio_threshold(threshold);
      request.set_expected_clients(expected_clients);
      request.set_control_mode(control_mode);
      JoinSessionResponse response;
      test::quietly([&] { response = manager_.joinSession(request); });
      ASSERT_TRUE(response.success());
    }
  }
  // What the publish handler does after a successful enqueue.
  FlowControlAction publish(const std::string& name) {
    // The frame has to be counted before the verdict is asked for, so that it belongs to the
    // window being judged: the 11th frame itself can then bring the pause.
    manager_.countPublished(session_, name);
    return manager_.computeFlowControl(session_, name);
  }
  // Publishes n frames and expects every one of them to be told CONTINUE.
  void publishContinuing(const std::string& name, int n) {
    // Checks each frame and not just the last, so a pause that came too early is reported with its
    // frame number. The frame that should pause is sent with publish() afterwards.
    for (int i = 0; i < n; ++i) {
      const FlowControlAction action = publish(name);
      ASSERT_EQ(action.action(), FlowControlAction::CONTINUE)
          << name << " frame " << i + 1;
      ASSERT_EQ(action.pause_cycles(), 0u);
      ASSERT_EQ(action.reason(), "");
    }
  }
  uint64_t window(const std::string& name) const {
    return manager_.flowWindowCount(session_, name);
  }

  SessionManager manager_;
  uint32_t session_ = 5;
};

// The ratio is the window size over the slowest count. On alice's 11th frame with bob at 3 it is
// 10/3 = 3.333333, where 11/3 would print 3.666667. The pause is the ratio minus one, rounded up:
// 2.33 becomes 3, and 0.43 for bob at 7 becomes 1.
TEST_F(FlowControlTest, FastestPublisherPausesByTheSpeedRatio) {
  struct Case {
    int bob_frames;
    uint32_t pause;
    std::string ratio;
  } cases[] = {
      {5, 1, "2.000000"},
      {3, 3, "3.333333"},
      {1, 9, "10.000000"},
      {7, 1, "1.428571"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bob_frames);
    ++session_;  // a fresh session per case
    joinAll({"alice", "bob"}, 1.0f, 2);
    // Bob goes first because the verdict falls on alice's 11th frame and must find his count in
    // place. His counts stay under 10, so he cannot set off the rule himself.
    publishContinuing("bob", c.bob_frames);
    publishContinuing("alice", 10);
    const FlowControlAction action = publish("alice");
    EXPECT_EQ(action.action(), FlowControlAction::PAUSE_CYCLES);
    EXPECT_EQ(action.pause_cycles(), c.pause);
    EXPECT_EQ(action.reason(),
              "Speed ratio " + c.ratio + " exceeds threshold 1.000000");
    EXPECT_EQ(window("alice"), 0u);
    EXPECT_EQ(window("bob"), 0u);
  }
}

// A count of 0 cannot be divided by, so the answer is a fixed pause of 999 with the raw counts in
// the reason. The second round needs a full 11 frames again, because the first pause cleared
// alice's count.
TEST_F(FlowControlTest, SilentClientGivesTheLongPauseEveryWindow) {
  joinAll({"alice", "bob"}, 1.0f, 2);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    publishContinuing("alice", 10);
    const FlowControlAction action = publish("alice");
    EXPECT_EQ(action.action(), FlowControlAction::PAUSE_CYCLES);
    EXPECT_EQ(action.pause_cycles(), 999u);
    EXPECT_EQ(action.reason(),
              "Other client disconnected or stopped (min_count=0, "
              "max_count=11)");
    EXPECT_EQ(window("alice"), 0u);
  }
}

TEST_F(FlowControlTest, SubscriberOnlyClientCountsAsSilent) {
  // Expecting two clients keeps the session from being ready until bob is in. He declares no
  // publish channel, yet his count of 0 still enters the minimum.
  joinAll({"alice"}, 1.0f, 2);
  test::quietly(
      [&] { manager_.joinSession(joinRequest(session_, "bob", {}, {1})); });
  publishContinuing("alice", 10);
  EXPECT_EQ(publish("alice").pause_cycles(), 999u);
}

// The comparison is strict: 10/4 = 2.5 stays under 3, and 10/10 = 1 equals the threshold of 1 and
// continues. The pause for a silent client obeys the threshold as well, so 1000 suppresses it.
// Alice's 11th frame is told CONTINUE but still clears the counts.
TEST_F(FlowControlTest, RatioNotAboveThresholdContinuesAndResets) {
  struct Case {
    float threshold;
    int bob_frames;
  } cases[] = {{3.0f, 4}, {1000.0f, 0}, {1.0f, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    ++session_;  // a fresh session per case
    joinAll({"alice", "bob"}, c.threshold, 2);
    publishContinuing("bob", c.bob_frames);
    publishContinuing("alice", 11);
    EXPECT_EQ(window("alice"), 0u);
    EXPECT_EQ(window("bob"), 0u);
    // The statistics entry exists although nobody was paused; it just holds no trigger.
    EXPECT_FALSE(
        manager_.findFlowControlStats(session_, "alice")->trigger_count);
  }
}

TEST_F(FlowControlTest, OnlyTheFastestClientIsPaused) {
  // alice fills 15 frames while alone: no rule, no reset.
  joinAll({"alice"});
  publishContinuing("alice", 15);
  EXPECT_EQ(window("alice"), 15u);
  joinAll({"bob"});
  // Bob's single frame brings the verdict, since alice's 15 are already past the window. Her count
  // is cleared without her having been paused.
  publishContinuing("bob", 1);  // ratio 10 > 1, but bob is not the fastest
  EXPECT_EQ(window("alice"), 0u);
  EXPECT_EQ(window("bob"), 0u);
}

TEST_F(FlowControlTest, FirstNameWinsAmongEqualCounts) {
  joinAll({"alice", "bob", "carol"});
  // Counts without asking for a verdict, so that alice and bob can both stand at 11. Going through
  // publish() would settle the window at alice's 11th frame.
  auto prepare = [this] {
    for (int i = 0; i < 11; ++i) manager_.countPublished(session_, "alice");
    for (int i = 0; i < 11; ++i) manager_.countPublished(session_, "bob");
    for (int i = 0; i < 2; ++i) manager_.countPublished(session_, "carol");
  };
  prepare();
  const FlowControlAction by_bob = manager_.computeFlowControl(session_, "bob");
  EXPECT_EQ(by_bob.action(), FlowControlAction::CONTINUE);
  for (const char* name : {"alice", "bob", "carol"}) {
    EXPECT_EQ(window(name), 0u) << name;
  }
  // Bob's call used up the first set of counts, so the same tie is built again for alice. Her
  // ratio is 10/2 = 5, hence a pause of 4.
  prepare();
  const FlowControlAction by_alice =
      manager_.computeFlowControl(session_, "alice");
  EXPECT_EQ(by_alice.action(), FlowControlAction::PAUSE_CYCLES);
  EXPECT_EQ(by_alice.pause_cycles(), 4u);
  EXPECT_EQ(by_alice.reason(),
            "Speed ratio 5.000000 exceeds threshold 1.000000");
  EXPECT_EQ(window("carol"), 0u);
}

// Each case breaks one condition of the rule. After 30 frames, three times the window, a count of
// 30 shows that the rule was skipped altogether; a rule that ran and answered CONTINUE would have
// cleared it.
TEST_F(FlowControlTest, NoRuleWithoutReadyMultiClientAsyncSession) {
  struct Case {
    const char* name;
    std::vector<std::string> clients;
    uint32_t expected_clients;
    std::string control_mode;
  } cases[] = {
      {"sync", {"alice", "bob"}, 0, "sync"},
      {"not ready", {"alice", "bob"}, 3, ""},
      {"single client", {"alice"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++session_;  // a fresh session per case
    joinAll(c.clients, 1.0f, c.expected_clients, c.control_mode);
    publishContinuing("alice", 30);
    EXPECT_EQ(window("alice"), 30u);  // windows are never reset
  }
}

TEST_F(FlowControlTest, MissingSessionContinues) {
  const FlowControlAction action = manager_.computeFlowControl(77, "ghost");
  EXPECT_EQ(action.action(), FlowControlAction::CONTINUE);
  EXPECT_EQ(action.pause_cycles(), 0u);
}

// Joining alone creates no statistics entry. Three pauses of 1, 3 and 9 cycles then add up to 13,
// and bob has an entry with no trigger because he was never the one paused.
TEST_F(FlowControlTest, StatisticsSumTheIntervalAndResetWithoutWindows) {
  joinAll({"alice", "bob"});
  EXPECT_FALSE(manager_.findFlowControlStats(session_, "alice").has_value());
  for (int bob_frames : {5, 3, 1}) {  // pauses 1, 3, 9
    publishContinuing("bob", bob_frames);
    publishContinuing("alice", 10);
    ASSERT_EQ(publish("alice").action(), FlowControlAction::PAUSE_CYCLES);
  }
  FlowControlStats stats = *manager_.findFlowControlStats(session_, "alice");
  EXPECT_EQ(stats.trigger_count, 3u);
  EXPECT_EQ(stats.max_pause_cycles, 9u);
  EXPECT_EQ(stats.min_pause_cycles, 1u);
  EXPECT_EQ(stats.total_pause_cycles, 13u);
  EXPECT_EQ(manager_.findFlowControlStats(session_, "bob")->trigger_count, 0u);
  EXPECT_FALSE(manager_.findFlowControlStats(session_, "carol").has_value());

  publishContinuing("alice", 4);
  manager_.resetFlowControlStats();
  stats = *manager_.findFlowControlStats(session_, "alice");
  EXPECT_EQ(stats.trigger_count, 0u);
  EXPECT_EQ(stats.max_pause_cycles, 0u);
  // The minimum restarts at the largest uint32_t value, so that the first pause of the next
  // interval can replace it.
  EXPECT_EQ(stats.min_pause_cycles, 4294967295u);
  EXPECT_EQ(stats.total_pause_cycles, 0u);
  EXPECT_EQ(window("alice"), 4u);
}

// Taking hands out the map and zeroes the figures in one call. The entries themselves stay, which
// is why at() still finds alice in the second take.
TEST_F(FlowControlTest, TakingStatisticsReturnsThemAndStartsANewInterval) {
  joinAll({"alice", "bob"});
  publishContinuing("bob", 5);
  publishContinuing("alice", 10);
  ASSERT_EQ(publish("alice").action(), FlowControlAction::PAUSE_CYCLES);
  // These two frames follow the pause and leave a count that taking the statistics must not touch.
  publishContinuing("alice", 2);

  const FlowControlStatsMap taken = manager_.takeFlowControlStats();
  ASSERT_EQ(taken.size(), 2u);
  const FlowControlStats& alice = taken.at({session_, "alice"});
  EXPECT_EQ(alice.trigger_count, 1u);
  EXPECT_EQ(alice.total_pause_cycles, 1u);
  EXPECT_EQ(taken.at({session_, "bob"}).trigger_count, 0u);
  // Taken once: the next interval starts from nothing, windows stay.
  EXPECT_EQ(manager_.findFlowControlStats(session_, "alice")->trigger_count,
            0u);
  EXPECT_EQ(
      manager_.takeFlowControlStats().at({session_, "alice"}).trigger_count,
      0u);
  EXPECT_EQ(window("alice"), 2u);
}

// An acknowledgement overwrites the one before even when it is lower, as 20 does to 50. A
// combination that was never recorded reads as 0.
TEST(AckTest, LastValueWinsPerSessionClientAndChannel) {
  SessionManager manager;
  manager.recordAck(1, "bob", 1, 50);
  manager.recordAck(1, "bob", 1, 20);
  EXPECT_EQ(manager.ackedSequence(1, "bob", 1), 20u);
  EXPECT_EQ(manager.ackedSequence(1, "bob", 2), 0u);
  EXPECT_EQ(manager.ackedSequence(1, "alice", 1), 0u);
  // Another session with the same names does not see session 1's acks.
  EXPECT_EQ(manager.ackedSequence(2, "bob", 1), 0u);
  manager.recordAck(2, "bob", 1, 7);
  EXPECT_EQ(manager.ackedSequence(2, "bob", 1), 7u);
  EXPECT_EQ(manager.ackedSequence(1, "bob", 1), 20u);
}

// The result follows name order and not join order. The asking name need not belong to the
// session, and an empty string comes back when there is nobody else or no such session.
TEST(OtherClientTest, FirstOtherNameInAscendingOrder) {
  SessionManager manager;
  test::quietly([&] {
    for (const char* name : {"carol", "alice", "bob"}) {
      manager.joinSession(joinRequest(3, name));
    }
    manager.joinSession(joinRequest(4, "solo"));
  });
  EXPECT_EQ(manager.otherClient(3, "alice"), "bob");
  EXPECT_EQ(manager.otherClient(3, "bob"), "alice");
  EXPECT_EQ(manager.otherClient(3, "carol"), "alice");
  EXPECT_EQ(manager.otherClient(3, "stranger"), "alice");
  EXPECT_EQ(manager.otherClient(4, "solo"), "");
  EXPECT_EQ(manager.otherClient(9, "alice"), "");
}

}  // namespace
}  // namespace kavo
