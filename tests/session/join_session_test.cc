/*
 * Checks how SessionManager lets clients into a session and what its lookups show afterwards. The
 * first join of an id creates the session and fixes the negotiated values; later joins are
 * compared with those, and a mismatch is refused with the text of the first check that failed. An
 * accepted join adds its client and channels to what is there, and the response lists the whole
 * session. Most tests join through the fixture, which swallows the debug output, and then read the
 * state back through the manager's lookups and summaries.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "session/session_manager.h"
#include "session_test_util.h"

namespace kavo {
namespace {

using test::joinRequest;
using Edit = std::function<void(JoinSessionRequest&)>;
using Names = std::vector<std::string>;
using Ids = std::vector<uint32_t>;

// Copies the repeated field into a plain vector, so that one expectation can compare the whole
// list, order included.
Names clientsOf(const JoinSessionResponse& response) {
  return Names(response.connected_clients().begin(),
               response.connected_clients().end());
}

Ids channelsOf(const JoinSessionResponse& response) {
  return Ids(response.registered_channels().begin(),
             response.registered_channels().end());
}

// Owns one manager driven by a hand-moved clock that starts at 1,000,000 microseconds. Tests that
// need several independent sessions use different ids on the same manager.
class JoinSessionTest : public testing::Test {
 protected:
  // Joins quietly: the debug lines are tested on their own.
  JoinSessionResponse join(JoinSessionRequest request) {
    JoinSessionResponse response;
    test::quietly([&] { response = manager_.joinSession(request); });
    return response;
  }
  // Builds a request without channels and lets the edit set only the fields a case is about. A
  // null edit leaves the request as joinRequest made it.
  JoinSessionResponse join(uint32_t session_id, const std::string& name,
                           const Edit& edit = nullptr) {
    JoinSessionRequest request = joinRequest(session_id, name);
    if (edit) edit(request);
    return join(request);
  }

  // The clock must stay declared above the manager, whose time function reads it. Members are
  // built in order and destroyed in reverse, so the clock exists for as long as the manager can
  // ask for the time.
  test::FakeClock clock_{1'000'000};
  SessionManager manager_{[this] { return clock_.now(); }};
};

// Each case joins alice with the first edit and bob with the second. A zero or empty field
// proposes nothing and passes, while a set field must match what the session stored, including a
// stored default: alice leaving the rate unset stores 0, so bob's 30 is refused. Rates may differ
// by a little: 60.005 against 60 passes, 60.02 does not.
TEST_F(JoinSessionTest, LaterJoinsAreCheckedAgainstTheFirst) {
  struct Case {
    const char* name;
    Edit first;
    Edit second;
    std::string error;  // empty: accepted
  } cases[] = {
      {"rate unset then proposed", [](auto&) {},
       [](auto& r) { r.set_update_rate_hz(30); },
       "update_rate_hz mismatch: expected 0.000000 but got 30.000000"},
      {"rate within 0.01", [](auto& r) { r.set_update_rate_hz(60.005f); },
       [](auto& r) { r.set_update_rate_hz(60.0f); }, ""},
      {"rate off by 0.02", [](auto& r) { r.set_update_rate_hz(60.0f); },
       [](auto& r) { r.set_update_rate_hz(60.02f); },
       "update_rate_hz mismatch: expected 60.000000 but got 60.020000"},
      {"rate not proposed", [](auto& r) { r.set_update_rate_hz(30); },
       [](auto& r) { r.set_update_rate_hz(0); }, ""},
      {"ratio in default async session", [](auto&) {},
       [](auto& r) { r.set_speed_ratio_threshold(2.5f); },
       "speed_ratio_threshold mismatch: expected 1.000000 but got 2.500000"},
      {"ratio ignored in sync session",
       [](auto& r) { r.set_control_mode("sync"); },
       [](auto& r) {
         // The threshold is compared in async sessions alone. With the session in sync mode 2.5
         // goes unchecked, although the stored value is 1.
         r.set_control_mode("sync");
         r.set_speed_ratio_threshold(2.5f);
       },
       ""},
      {"ratio ignored in a free-text mode",
       [](auto& r) { r.set_control_mode("lockstep"); },
       [](auto& r) { r.set_speed_ratio_threshold(2.5f); }, ""},
      {"window differs", [](auto&) {},
       [](auto& r) { r.set_flow_control_window_size(20); },
       "flow_control_window_size mismatch"},
      {"window equal", [](auto& r) { r.set_flow_control_window_size(20); },
       [](auto& r) { r.set_flow_control_window_size(20); }, ""},
      {"coupling unset then proposed", [](auto&) {},
       [](auto& r) { r.set_coupling_mode("tight"); },
       "coupling_mode mismatch: expected '' but got 'tight'. All clients in a "
       "session must use the same coupling mode!"},
      {"coupling equal", [](auto& r) { r.set_coupling_mode("tight"); },
       [](auto& r) { r.set_coupling_mode("tight"); }, ""},
      {"control differs", [](auto&) {},
       [](auto& r) { r.set_control_mode("sync"); },
       "control_mode mismatch: expected 'async' but got 'sync'. All clients "
       "in a session must use the same control mode!"},
      {"sync window stored as 1",
       [](auto& r) {
         // A sync window of 5 is outside the accepted range and is stored as 1. Bob repeats the
         // very same proposal and is refused, because his raw 5 is compared with the stored 1.
         r.set_control_mode("sync");
         r.set_sync_window_size(5);
       },
       [](auto& r) {
         r.set_control_mode("sync");
         r.set_sync_window_size(5);
       },
       "sync_window_size mismatch: expected 1 but got 5"},
      {"sync window unchecked without sync proposal",
       [](auto& r) { r.set_control_mode("sync"); },
       [](auto& r) { r.set_sync_window_size(5); }, ""},
      {"sync window 0 not proposed",
       [](auto& r) {
         // The stored 3 is accepted as it is. Bob does propose sync, so his window would be
         // compared, but his 0 counts as no proposal.
         r.set_control_mode("sync");
         r.set_sync_window_size(3);
       },
       [](auto& r) { r.set_control_mode("sync"); }, ""},
      {"rate checked before window", [](auto&) {},
       [](auto& r) {
         // From here on the requests break two rules at once. Just one error is reported, so these
         // cases pin the order of the checks, and moving a check changes the text clients receive.
         r.set_update_rate_hz(5);
         r.set_flow_control_window_size(3);
       },
       "update_rate_hz mismatch: expected 0.000000 but got 5.000000"},
      {"ratio checked before control mode", [](auto&) {},
       [](auto& r) {
         // The threshold is still compared although bob asks for sync: the stored mode, async,
         // decides whether it applies, and not the proposed one.
         r.set_speed_ratio_threshold(2);
         r.set_control_mode("sync");
       },
       "speed_ratio_threshold mismatch: expected 1.000000 but got 2.000000"},
      {"window checked before coupling", [](auto&) {},
       [](auto& r) {
         r.set_flow_control_window_size(3);
         r.set_coupling_mode("x");
       },
       "flow_control_window_size mismatch"},
      {"coupling checked before control", [](auto&) {},
       [](auto& r) {
         r.set_coupling_mode("x");
         r.set_control_mode("sync");
       },
       "coupling_mode mismatch: expected '' but got 'x'. All clients in a "
       "session must use the same coupling mode!"},
      {"all zero proposals",
       [](auto& r) {
         // Every negotiated value is set to something other than its default, so that bob's empty
         // request would fail if a zero or an empty string were taken as a proposal.
         r.set_update_rate_hz(30);
         r.set_speed_ratio_threshold(2);
         r.set_flow_control_window_size(5);
         r.set_coupling_mode("tight");
         r.set_control_mode("sync");
         r.set_sync_window_size(2);
       },
       [](auto&) {}, ""},
  };
  uint32_t session_id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id for each case, since the values fixed by an earlier alice would otherwise decide
    // the outcome.
    ++session_id;
    ASSERT_TRUE(join(session_id, "alice", c.first).success());
    const JoinSessionResponse response = join(session_id, "bob", c.second);
    EXPECT_EQ(response.success(), c.error.empty());
    EXPECT_EQ(response.error(), c.error);
    if (!c.error.empty()) {
      // A refusal answers nothing else.
      JoinSessionResponse expected;
      // Comparing the serialized messages covers all fields at once: a client count or a
      // negotiated value filled in beside the error would change the bytes.
      expected.set_error(c.error);
      EXPECT_EQ(response.SerializeAsString(), expected.SerializeAsString());
    }
  }
}

// The defaults are a rate of 0, a ratio of 1, a window of 10, no coupling mode, async control and
// a sync window of 1. Negative numbers and a sync window of 4 do not fail the join; the default is
// stored instead, while 3 is kept.
TEST_F(JoinSessionTest, FirstJoinFixesTheNegotiatedValues) {
  struct Case {
    const char* name;
    Edit edit;
    float rate;
    float ratio;
    uint32_t window;
    std::string coupling;
    std::string control;
    uint32_t sync_window;
  } cases[] = {
      {"defaults", [](auto&) {}, 0.0f, 1.0f, 10, "", "async", 1},
      {"all proposed",
       [](auto& r) {
         r.set_update_rate_hz(30);
         r.set_speed_ratio_threshold(2.5f);
         r.set_flow_control_window_size(20);
         r.set_coupling_mode("tight");
         r.set_control_mode("sync");
         r.set_sync_window_size(3);
       },
       30.0f, 2.5f, 20, "tight", "sync", 3},
      {"negative numbers ignored",
       [](auto& r) {
         r.set_update_rate_hz(-1);
         r.set_speed_ratio_threshold(-2);
       },
       0.0f, 1.0f, 10, "", "async", 1},
      {"sync window out of range", [](auto& r) { r.set_sync_window_size(4); },
       0.0f, 1.0f, 10, "", "async", 1},
  };
  uint32_t session_id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The id is raised after use, so the first case runs in session 0 and the rest of the loop
    // body refers to its session as session_id - 1.
    const JoinSessionResponse response = join(session_id++, "alice", c.edit);
    EXPECT_TRUE(response.success());
    EXPECT_EQ(response.session_id(), session_id - 1);
    EXPECT_EQ(response.client_count(), 1u);
    EXPECT_EQ(response.update_rate_hz(), c.rate);
    EXPECT_EQ(response.speed_ratio_threshold(), c.ratio);
    EXPECT_EQ(response.flow_control_window_size(), c.window);
    EXPECT_EQ(response.coupling_mode(), c.coupling);
    EXPECT_EQ(response.control_mode(), c.control);
    EXPECT_EQ(response.sync_window_size(), c.sync_window);
    // A second, empty join reads the same stored values back.
    const JoinSessionResponse again = join(session_id - 1, "alice");
    EXPECT_EQ(again.update_rate_hz(), c.rate);
    EXPECT_EQ(again.control_mode(), c.control);
    EXPECT_EQ(again.sync_window_size(), c.sync_window);
  }
}

// Readiness depends on the number of distinct names against the value given by the first join.
// Alice joining twice still counts as one of two, and bob completes the pair.
TEST_F(JoinSessionTest, ReadyOnceExpectedClientsHaveJoined) {
  auto expect = [](uint32_t n) {
    return [n](JoinSessionRequest& r) { r.set_expected_clients(n); };
  };
  EXPECT_FALSE(join(1, "alice", expect(2)).session_ready());
  EXPECT_FALSE(join(1, "alice").session_ready());  // same name, still one
  EXPECT_TRUE(join(1, "bob").session_ready());
  // expected_clients is never renegotiated.
  const JoinSessionResponse third = join(1, "carol", expect(5));
  EXPECT_TRUE(third.success());
  // Carol's 5 is neither checked nor stored: three clients against the original 2 is still ready,
  // whereas against 5 it would not be.
  EXPECT_TRUE(third.session_ready());
  EXPECT_EQ(third.client_count(), 3u);

  EXPECT_TRUE(join(2, "solo").session_ready());  // 0: no requirement
}

// Zoe joins first and names 9 before 2, so neither join order nor request order could produce the
// expected lists. The channels combine what both clients publish and subscribe to, which is why
// adam's answer includes zoe's.
TEST_F(JoinSessionTest, ListsEveryClientAndChannelOfTheSessionAscending) {
  join(joinRequest(4, "zoe", {9, 2}, {5}));
  const JoinSessionResponse response = join(joinRequest(4, "adam", {}, {7}));
  EXPECT_EQ(clientsOf(response), (Names{"adam", "zoe"}));
  EXPECT_EQ(channelsOf(response), (Ids{2, 5, 7, 9}));
  EXPECT_EQ(response.client_count(), 2u);
}

// The summary and the channels must tell the same story: a client that joins
// again for other channels (a second command under the same name) keeps
// what it registered before.
TEST_F(JoinSessionTest, SameNameAgainAddsToItsChannels) {
  // The second join leaves out 1 and 2. Replacing the sets instead of merging them would drop both
  // from the list.
  join(joinRequest(3, "alice", {1}, {2}));
  const JoinSessionResponse again = join(joinRequest(3, "alice", {4}, {}));
  EXPECT_EQ(again.client_count(), 1u);
  EXPECT_EQ(channelsOf(again), (Ids{1, 2, 4}));

  const std::vector<ClientSummary> clients = manager_.listSessionClients(3);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].client_name, "alice");
  EXPECT_EQ(clients[0].publish_channels, (std::set<uint32_t>{1, 4}));
  EXPECT_EQ(clients[0].subscribe_channels, (std::set<uint32_t>{2}));
  // The channels must agree with the client summary: alice is still registered once on each of her
  // earlier channels.
  EXPECT_EQ(manager_.findChannel(3, 1)->summary().publisher_count, 1u);
  EXPECT_EQ(manager_.findChannel(3, 2)->summary().subscriber_count, 1u);
}

// The channel pointer is null in both failing cases, so session_found is what separates them. With
// session 8 present, channel 2 is the missing part; with session 9 the session itself is.
TEST_F(JoinSessionTest, LookupTellsAMissingSessionFromAMissingChannel) {
  join(joinRequest(8, "alice", {1}));
  struct Case {
    uint32_t session_id;
    uint32_t channel_id;
    bool session_found;
    bool channel_found;
  } cases[] = {{8, 1, true, true}, {8, 2, true, false}, {9, 1, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.session_id) + "/" +
                 std::to_string(c.channel_id));
    const SessionManager::ChannelLookup found =
        manager_.lookupChannel(c.session_id, c.channel_id);
    EXPECT_EQ(found.session_found, c.session_found);
    EXPECT_EQ(found.channel != nullptr, c.channel_found);
    EXPECT_EQ(found.channel, manager_.findChannel(c.session_id, c.channel_id));
  }
}

TEST_F(JoinSessionTest,
       PublishListNamingAChannelTwicePrintsTwiceRegistersOnce) {
  JoinSessionRequest request = joinRequest(6, "alice", {4, 4});
  // The second entry differs in type, which makes the two debug lines distinguishable: they print
  // the type of the entry being handled, 1 and then 2. The publisher total stays at 1 because the
  // name is already registered.
  request.mutable_publish_channels(1)->set_channel_type(CHANNEL_TYPE_FORCE);
  bool joined = false;
  const test::CapturedOutput output = test::captureOutput(
      [&] { joined = manager_.joinSession(request).success(); });
  EXPECT_TRUE(joined);
  EXPECT_EQ(output.out,
            "[✅ AddPublisher] Channel 4: Added publisher 'alice' (total "
            "publishers: 1)\n"
            "[🔍 JoinSession DEBUG] Added publisher 'alice' to channel 4 "
            "(type=1, data_type=1)\n"
            "[✅ AddPublisher] Channel 4: Added publisher 'alice' (total "
            "publishers: 1)\n"
            "[🔍 JoinSession DEBUG] Added publisher 'alice' to channel 4 "
            "(type=2, data_type=1)\n");
  const ChannelSummary summary = manager_.findChannel(6, 4)->summary();
  EXPECT_EQ(summary.publisher_count, 1u);
  EXPECT_EQ(manager_.listSessionClients(6)[0].publish_channels,
            (std::set<uint32_t>{4}));
}

// Only publishers produce debug lines, so a join that merely subscribes must leave the output
// empty.
TEST_F(JoinSessionTest, SubscribingPrintsNothing) {
  EXPECT_EQ(test::captureOutput([&] {
              manager_.joinSession(joinRequest(6, "bob", {}, {1, 2}));
            }).out,
            "");
}

// Types are not negotiated like the session values: bob declares force where alice declared
// position, and he is still accepted as a second publisher. The channel goes on reporting alice's
// types.
TEST_F(JoinSessionTest, ChannelKeepsTheTypesOfItsFirstDeclaration) {
  join(joinRequest(8, "alice", {3}));
  JoinSessionRequest other = joinRequest(8, "bob", {3});
  other.mutable_publish_channels(0)->set_channel_type(CHANNEL_TYPE_FORCE);
  other.mutable_publish_channels(0)->set_data_type(DATA_TYPE_FORCE);
  EXPECT_TRUE(join(other).success());
  const auto channel = manager_.findChannel(8, 3);
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(channel->channelType(), CHANNEL_TYPE_POS);
  EXPECT_EQ(channel->dataType(), DATA_TYPE_POSITION);
  EXPECT_EQ(channel->summary().publisher_count, 2u);
}

TEST_F(JoinSessionTest, RefusedJoinLeavesTheSessionAlone) {
  join(2, "alice", [](auto& r) { r.set_update_rate_hz(30); });
  // Time moves on before the refused join, so that a refusal that touched the session would leave
  // a visible mark: 6,000,000 instead of 1,000,000.
  clock_.advance(5'000'000);
  JoinSessionRequest refused = joinRequest(2, "bob", {11}, {12});
  refused.set_update_rate_hz(31);
  EXPECT_FALSE(join(refused).success());

  EXPECT_EQ(manager_.listSessionClients(2).size(), 1u);
  EXPECT_EQ(manager_.findChannel(2, 11), nullptr);
  EXPECT_EQ(manager_.findChannel(2, 12), nullptr);
  // last_activity still dates from alice's join.
  manager_.startCleanupThread(4'000'000, int64_t{3600} * 1'000'000);
  // The idle limit is 4 seconds and alice's join is 5 seconds old, so the pass removes the
  // session. Had bob's refusal counted as activity, the idle time would be 0 and nothing would be
  // removed. The interval of an hour leaves the pass to the direct call below.
  std::vector<SessionLifecycleStats> removed;
  manager_.setCleanupCallback(
      [&removed](const SessionLifecycleStats& s) { removed.push_back(s); });
  manager_.cleanupIdleSessions();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].last_activity, 1'000'000);
}

// Neither a session id of 0, a channel id of 0 nor an empty client name is treated as unset; a
// join with all three registers them like others.
TEST_F(JoinSessionTest, EmptyNameAndSessionZeroAreOrdinary) {
  const JoinSessionResponse response = join(joinRequest(0, "", {0}));
  EXPECT_TRUE(response.success());
  EXPECT_EQ(clientsOf(response), Names{""});
  EXPECT_EQ(channelsOf(response), Ids{0});
  EXPECT_TRUE(manager_.findSession(0));
  EXPECT_NE(manager_.findChannel(0, 0), nullptr);
}

// Lookups on something missing answer with false, a null pointer or an empty list, so callers have
// to check before they use the result.
TEST_F(JoinSessionTest, LookupsOfMissingSessionsAndChannels) {
  join(joinRequest(1, "alice", {1}));
  EXPECT_TRUE(manager_.findSession(1));
  EXPECT_FALSE(manager_.findSession(2));
  EXPECT_NE(manager_.findChannel(1, 1), nullptr);
  EXPECT_EQ(manager_.findChannel(1, 2), nullptr);
  EXPECT_EQ(manager_.findChannel(2, 1), nullptr);
  EXPECT_TRUE(manager_.listSessionClients(2).empty());
}

// Channel id 0 asks for all channels of the session, any other id for that one. The types in the
// answer are always generic and unspecified here, whatever the join declared, so they cannot be
// used to learn a channel's real types.
TEST_F(JoinSessionTest, ChannelInfoReportsOccupancyWithFixedTypes) {
  join(joinRequest(5, "alice", {3, 1}, {}));
  join(joinRequest(5, "bob", {}, {1}));
  // Bob has not read the frame yet, which is why channel 1 reports a queue of 1 further down.
  manager_.findChannel(5, 1)->enqueue("alice", "frame");

  const GetChannelInfoResponse missing = manager_.getChannelInfo(9, 0);
  EXPECT_FALSE(missing.success());
  EXPECT_EQ(missing.error(), "Session not found");
  EXPECT_EQ(missing.channels_size(), 0);

  const GetChannelInfoResponse all = manager_.getChannelInfo(5, 0);
  EXPECT_TRUE(all.success());
  ASSERT_EQ(all.channels_size(), 2);
  EXPECT_EQ(all.channels(0).channel_id(), 1u);
  EXPECT_EQ(all.channels(0).publisher_count(), 1u);
  EXPECT_EQ(all.channels(0).subscriber_count(), 1u);
  EXPECT_EQ(all.channels(0).queue_size(), 1u);
  EXPECT_EQ(all.channels(1).channel_id(), 3u);
  for (const ChannelInfo& info : all.channels()) {
    EXPECT_EQ(info.channel_type(), CHANNEL_TYPE_GENERIC);
    EXPECT_EQ(info.data_type(), DATA_TYPE_UNSPECIFIED);
  }

  const GetChannelInfoResponse one = manager_.getChannelInfo(5, 3);
  ASSERT_EQ(one.channels_size(), 1);
  EXPECT_EQ(one.channels(0).channel_id(), 3u);

  // A missing channel is a success with an empty list and no error, unlike a missing session,
  // which fails. Callers must look at the size of the list.
  const GetChannelInfoResponse absent = manager_.getChannelInfo(5, 4);
  EXPECT_TRUE(absent.success());
  EXPECT_EQ(absent.channels_size(), 0);
  EXPECT_EQ(absent.error(), "");
}

// Sessions come out by ascending id and channels likewise, although 9 joins before 4 and alice
// names 2 before 1. Bob's session has no channels and still appears.
TEST_F(JoinSessionTest, SnapshotCopiesEverySessionInOrder) {
  join(joinRequest(9, "alice", {2, 1}));
  join(joinRequest(4, "bob"));
  join(joinRequest(9, "carol", {}, {2}));
  manager_.findChannel(9, 2)->enqueue("alice", "x");

  const std::vector<SessionSummary> sessions = manager_.snapshotSessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].session_id, 4u);
  EXPECT_EQ(sessions[0].client_count, 1u);
  EXPECT_EQ(sessions[0].channel_count, 0u);
  EXPECT_TRUE(sessions[0].channels.empty());
  EXPECT_EQ(sessions[1].session_id, 9u);
  EXPECT_EQ(sessions[1].client_count, 2u);
  EXPECT_EQ(sessions[1].channel_count, 2u);
  ASSERT_EQ(sessions[1].channels.size(), 2u);
  EXPECT_EQ(sessions[1].channels[0].channel_id, 1u);
  EXPECT_EQ(sessions[1].channels[1].channel_id, 2u);
  EXPECT_EQ(sessions[1].channels[1].subscriber_count, 1u);
  EXPECT_EQ(sessions[1].channels[1].queue_size, 1u);
}

}  // namespace
}  // namespace kavo
