/*
 * Drives a ForwarderCore through its request methods and checks the answers, the exact console
 * lines and the effects on the SessionManager behind it. Fixture helpers build each request: join
 * registers clients, publish queues a frame on a channel, subscribe drains what is waiting for one
 * client, and ack records a sequence that the other client sees in its later answers. The clock
 * moves only when a test changes now_, so session activity can be compared with exact values.
 * Reading that activity removes the sessions, which makes it the last step of a test.
 */
#include "relay/forwarder_core.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <string>
#include <vector>

#include "session/session_manager.h"
#include "support/join_request.h"
#include "support/output_capture.h"
#include "support/wire_views.h"

namespace kavo {
namespace {

using ::google::protobuf::util::MessageDifferencer;
using test::joinRequest;
using test::quietly;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A ForwarderCore in pure forwarding mode over a SessionManager whose clock
// the test moves by hand.
class ForwarderCoreTest : public ::testing::Test {
 protected:
  // The clock callback reads now_ through this, so now_ is declared before sessions_: it is
  // initialised before the manager can ask for the time and outlives it.
  ForwarderCoreTest() : sessions_([this] { return now_.load(); }) {}

  JoinSessionResponse join(uint32_t session, const std::string& name,
                           std::initializer_list<uint32_t> publish,
                           std::initializer_list<uint32_t> subscribe) {
    const JoinSessionRequest request =
        joinRequest(session, name, publish, subscribe);
    JoinSessionResponse response;
    quietly([&] { core_.joinSession(request, &response); });
    return response;
  }

  // Leaves console output visible, because several tests compare it. A null frame leaves the field
  // unset in the request, which is not the same as setting an empty frame.
  PublishFrameResponse publish(uint32_t session, uint32_t channel,
                               const std::string& name,
                               const DataFrame* frame) {
    PublishFrameRequest request;
    request.set_session_id(session);
    request.set_channel_id(channel);
    request.set_client_name(name);
    if (frame != nullptr) *request.mutable_frame() = *frame;
    PublishFrameResponse response;
    core_.publishFrame(test::toWire(request), &response);
    return response;
  }

  PublishFrameResponse publishSequence(uint32_t session, uint32_t channel,
                                       const std::string& name,
                                       uint64_t sequence) {
    DataFrame frame;
    frame.set_sequence(sequence);
    PublishFrameResponse response;
    quietly([&] { response = publish(session, channel, name, &frame); });
    return response;
  }

  // A max_count of 0 means no limit, so the default call takes all that is waiting for the client.
  SubscribeFrameResponse subscribe(uint32_t session, uint32_t channel,
                                   const std::string& name,
                                   uint32_t max_count = 0,
                                   bool request_iframe = false) {
    SubscribeFrameRequest request;
    request.set_session_id(session);
    request.set_channel_id(channel);
    request.set_client_name(name);
    request.set_max_count(max_count);
    request.set_request_iframe(request_iframe);
    SubscribeFrameResponse response = test::poll(core_, request);
    return response;
  }

  SendAckResponse ack(uint32_t session, uint32_t channel,
                      const std::string& name, uint64_t sequence) {
    SendAckRequest request;
    request.mutable_ack()->set_session_id(session);
    request.mutable_ack()->set_channel_id(channel);
    request.mutable_ack()->set_client_name(name);
    request.mutable_ack()->set_acked_sequence(sequence);
    SendAckResponse response;
    core_.sendAck(request, &response);
    return response;
  }

  static std::vector<uint64_t> sequences(const SubscribeFrameResponse& r) {
    std::vector<uint64_t> result;
    for (const DataFrame& frame : r.frames()) {
      result.push_back(frame.sequence());
    }
    return result;
  }

  // The last_activity of `session` as the idle cleanup reports it, found by
  // letting the clock run far ahead and removing every session.
  int64_t lastActivityAtRemoval(uint32_t session) {
    // Stays at -1 if the cleanup never reports the session, a value that none of the tests
    // expects.
    int64_t last_activity = -1;
    // The callback refers to locals of this function and stays installed after it returns, so no
    // cleanup may run later in the same test.
    sessions_.setCleanupCallback([&](const SessionLifecycleStats& stats) {
      if (stats.session_id == session) last_activity = stats.last_activity;
    });
    // Times are in microseconds. The jump below is 100 s, which passes the 10 s given here but not
    // the hour, so the first argument is the idle limit. The explicit cleanup call then removes
    // the sessions at once, without waiting for the thread.
    sessions_.startCleanupThread(10'000'000, 3'600'000'000);
    now_ += 100'000'000;
    sessions_.cleanupIdleSessions();
    sessions_.stopCleanupThread();
    return last_activity;
  }

  std::atomic<int64_t> now_{1'000'000};
  SessionManager sessions_;
  ForwarderCore core_{sessions_, nullptr};
};

// The request line goes to stdout before the session is looked up, so it appears even for a
// session that does not exist. A refusal carries no flow control.
TEST_F(ForwarderCoreTest, PublishToMissingSessionPrintsAndRefuses) {
  test::OutputCapture capture;
  PublishFrameResponse response = publish(42, 3, "alice", nullptr);
  const test::CapturedOutput output = capture.finish();
  EXPECT_EQ(output.out,
            "[🔍 PublishFrame DEBUG] Received request: session_id=42, "
            "channel_id=3, client_name='alice'\n");
  EXPECT_EQ(output.err, "[❌ PublishFrame ERROR] Session 42 not found\n");
  EXPECT_FALSE(response.success());
  EXPECT_EQ(response.error(), "Session not found");
  EXPECT_FALSE(response.has_flow_control());
}

TEST_F(ForwarderCoreTest, PublishToMissingChannelPrintsAndRefuses) {
  join(7, "alice", {1}, {});
  test::OutputCapture capture;
  PublishFrameResponse response = publish(7, 9, "alice", nullptr);
  const test::CapturedOutput output = capture.finish();
  EXPECT_EQ(output.out,
            "[🔍 PublishFrame DEBUG] Received request: session_id=7, "
            "channel_id=9, client_name='alice'\n");
  EXPECT_EQ(output.err,
            "[❌ PublishFrame ERROR] Channel 9 not found in session 7\n");
  EXPECT_FALSE(response.success());
  EXPECT_EQ(response.error(), "Channel not found");
}

// The session is joined at 1'000'000 and the refused publish comes at 8'000'000. The later time is
// what the cleanup reports, so a publish that reaches an existing channel keeps the session alive
// even when its sender is no publisher.
TEST_F(ForwarderCoreTest, PublishBySubscriberIsRefusedButRefreshesSession) {
  join(5, "alice", {}, {1});
  now_ = 8'000'000;
  test::OutputCapture capture;
  PublishFrameResponse response = publish(5, 1, "alice", nullptr);
  const std::string out = capture.finish().out;
  EXPECT_EQ(out,
            "[🔍 PublishFrame DEBUG] Received request: session_id=5, "
            "channel_id=1, client_name='alice'\n"
            "[🔍 PublishFrame DEBUG] Channel 1 found, attempting to enqueue "
            "from 'alice'\n");
  EXPECT_FALSE(response.success());
  EXPECT_EQ(response.error(),
            "Failed to enqueue data - publisher not registered");
  EXPECT_FALSE(response.has_flow_control());
  EXPECT_EQ(lastActivityAtRemoval(5), 8'000'000);
}

TEST_F(ForwarderCoreTest, RefusedPublishEndsWithEnqueueFailedLine) {
  join(5, "alice", {}, {1});
  test::OutputCapture capture;
  publish(5, 1, "alice", nullptr);
  const std::string err = capture.finish().err;
  // The channel's own two refusal lines come first.
  EXPECT_THAT(err, HasSubstr("[❌ Enqueue ERROR] Channel 1"));
  const std::string last =
      "[❌ PublishFrame ERROR] Enqueue failed for client 'alice' on channel "
      "1\n";
  // Without this check a shorter output would make the unsigned subtraction below wrap, and substr
  // would throw instead of giving a readable failure.
  ASSERT_GE(err.size(), last.size());
  EXPECT_EQ(err.substr(err.size() - last.size()), last);
  // Two lines come from the channel and one from the core.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3);
}

TEST_F(ForwarderCoreTest, SuccessfulPublishPrintsThreeLinesAndAnswers) {
  join(1, "alice", {4}, {});
  now_ = 5'000'000;
  DataFrame frame;
  frame.set_sequence(17);
  test::OutputCapture capture;
  PublishFrameResponse response = publish(1, 4, "alice", &frame);
  const test::CapturedOutput output = capture.finish();
  EXPECT_EQ(output.out,
            "[🔍 PublishFrame DEBUG] Received request: session_id=1, "
            "channel_id=4, client_name='alice'\n"
            "[🔍 PublishFrame DEBUG] Channel 4 found, attempting to enqueue "
            "from 'alice'\n"
            "[✅ PublishFrame SUCCESS] Enqueued data from 'alice' on channel "
            "4\n");
  EXPECT_EQ(output.err, "");
  EXPECT_TRUE(response.success());
  EXPECT_EQ(response.error(), "");
  // The answer repeats the frame's own sequence, 17, and not a number assigned on arrival.
  EXPECT_EQ(response.sequence(), 17u);
  EXPECT_EQ(response.subscriber_count(), 0u);
  // The frame is queued although the channel has no subscriber.
  EXPECT_EQ(response.queue_size(), 1u);
  EXPECT_EQ(response.remote_acked_sequence(), 0u);
  ASSERT_TRUE(response.has_flow_control());
  EXPECT_EQ(response.flow_control().action(), FlowControlAction::CONTINUE);
  EXPECT_EQ(response.flow_control().pause_cycles(), 0u);
  EXPECT_EQ(response.flow_control().reason(), "");
  // A successful publish also adds one entry to the publisher's flow window, the count that
  // pausing is based on.
  EXPECT_EQ(sessions_.flowWindowCount(1, "alice"), 1u);
  EXPECT_EQ(lastActivityAtRemoval(1), 5'000'000);
}

TEST_F(ForwarderCoreTest, PublishWithoutFrameQueuesEmptyFrame) {
  join(1, "alice", {4}, {});
  join(1, "bob", {}, {4});
  PublishFrameResponse response;
  quietly([&] { response = publish(1, 4, "alice", nullptr); });
  EXPECT_TRUE(response.success());
  EXPECT_EQ(response.sequence(), 0u);
  SubscribeFrameResponse got = subscribe(1, 4, "bob");
  ASSERT_EQ(got.frames_size(), 1);
  // A size of zero means that no field is set, so forwarding stamps nothing on the frame, not even
  // a server timestamp.
  EXPECT_EQ(got.frames(0).ByteSizeLong(), 0u);
}

// The answer gives the size after the new frame was added: 1, 2, 3. Once bob, the sole subscriber,
// has drained the queue, the fourth publish reports 1 again.
TEST_F(ForwarderCoreTest, QueueSizeCountsQueuedFrames) {
  join(1, "alice", {4}, {});
  join(1, "bob", {}, {4});
  for (uint64_t seq = 1; seq <= 3; ++seq) {
    EXPECT_EQ(publishSequence(1, 4, "alice", seq).queue_size(), seq);
  }
  subscribe(1, 4, "bob");
  EXPECT_EQ(publishSequence(1, 4, "alice", 4).queue_size(), 1u);
}

TEST_F(ForwarderCoreTest, FlowControlPauseReachesThePublisher) {
  join(3, "alice", {1}, {});
  join(3, "bob", {1}, {});
  PublishFrameResponse response;
  // The slower client publishes first, so that alice's last answer is measured against a finished
  // count: 11 frames against 5, a lead of 6. The clock stands still meanwhile, so all the
  // publishes carry the same time. Earlier answers in the second loop are overwritten and not
  // checked.
  for (uint64_t seq = 1; seq <= 5; ++seq) publishSequence(3, 1, "bob", seq);
  for (uint64_t seq = 1; seq <= 11; ++seq) {
    response = publishSequence(3, 1, "alice", seq);
  }
  ASSERT_TRUE(response.has_flow_control());
  EXPECT_EQ(response.flow_control().action(), FlowControlAction::PAUSE_CYCLES);
  EXPECT_EQ(response.flow_control().pause_cycles(), 1u);
  EXPECT_FALSE(response.flow_control().reason().empty());
}

// Frames carrying every kind of content arrive exactly as published.
TEST_F(ForwarderCoreTest, FramesArriveFieldForField) {
  join(2, "alice", {1}, {});
  join(2, "bob", {}, {1});

  DataFrame full;
  full.set_frame_type(FRAME_TYPE_PFRAME);
  full.set_sequence(99);
  full.set_reference_sequence(98);
  full.set_update_mode(UPDATE_MODE_DELTA);
  full.set_timestamp(-123456789);
  // Set by the client here and expected back as 555, so the relay must not replace it with its own
  // time.
  full.set_server_timestamp(555);
  DataUnit* position = full.add_units();
  position->set_object_id("arm");
  position->set_data_type(DATA_TYPE_POSITION);
  *position->mutable_position() = [] {
    PositionValue v;
    v.set_x(1.5), v.set_y(-2.25), v.set_z(3e-9);
    v.set_qw(1), v.set_qx(0.1), v.set_qy(0.2), v.set_qz(0.3);
    return v;
  }();
  DataUnit* force = full.add_units();
  force->set_data_type(DATA_TYPE_FORCE);
  force->mutable_force()->set_fx(4), force->mutable_force()->set_tz(-6);
  DataUnit* velocity = full.add_units();
  velocity->set_data_type(DATA_TYPE_VELOCITY);
  velocity->mutable_velocity()->set_vx(7),
      velocity->mutable_velocity()->set_wz(8);
  DataUnit* scalar = full.add_units();
  scalar->set_data_type(DATA_TYPE_TEMPERATURE);
  scalar->mutable_scalar()->set_value(36.6);
  scalar->mutable_scalar()->set_unit("°C");
  DataUnit* custom = full.add_units();
  custom->set_data_type(DATA_TYPE_CUSTOM);
  custom->mutable_custom()->set_type_name("blob");
  // The explicit length of 3 keeps the leading zero byte, which would otherwise end the string at
  // once. The 0xff byte is not valid UTF-8 and checks that the payload is handled as raw bytes.
  custom->mutable_custom()->set_data(std::string("\0\xff\x01", 3));
  full.add_units()->set_object_id("no value");  // a unit without a value

  // Proto3 enums are open, so numbers without a declared name have to survive parsing and
  // forwarding. A relay that mapped them to a default would lose data from clients with a newer
  // schema.
  DataFrame unknown_enums;
  unknown_enums.set_sequence(100);
  unknown_enums.set_frame_type(static_cast<FrameType>(77));
  unknown_enums.set_update_mode(static_cast<UpdateMode>(9));
  unknown_enums.add_units()->set_data_type(static_cast<DataType>(4242));

  quietly([&] {
    publish(2, 1, "alice", &full);
    publish(2, 1, "alice", &unknown_enums);
  });
  // Frames come back in publishing order, so index 0 is the full frame and index 1 the one with
  // unknown enum values.
  SubscribeFrameResponse got = subscribe(2, 1, "bob");
  ASSERT_TRUE(got.success());
  ASSERT_EQ(got.frames_size(), 2);
  EXPECT_TRUE(MessageDifferencer::Equals(got.frames(0), full))
      << got.frames(0).DebugString();
  EXPECT_TRUE(MessageDifferencer::Equals(got.frames(1), unknown_enums))
      << got.frames(1).DebugString();
  EXPECT_EQ(got.frames(0).server_timestamp(), 555);
  EXPECT_EQ(got.frames(1).frame_type(), 77);
  EXPECT_EQ(got.frames(1).units(0).data_type(), 4242);
  EXPECT_EQ(got.remaining_count(), 0u);
}

// Each poll removes what it returns, and the next one goes on from there: of 1 to 5, a limit of 2
// takes 1 and 2, a limit of 1 takes 3, and 0 takes the remaining 4 and 5. Polling an empty queue
// is still a success.
TEST_F(ForwarderCoreTest, SubscribeHonoursMaxCount) {
  join(2, "alice", {1}, {});
  join(2, "bob", {}, {1});
  for (uint64_t seq = 1; seq <= 5; ++seq) publishSequence(2, 1, "alice", seq);
  EXPECT_THAT(sequences(subscribe(2, 1, "bob", 2)), ElementsAre(1, 2));
  EXPECT_THAT(sequences(subscribe(2, 1, "bob", 1)), ElementsAre(3));
  EXPECT_THAT(sequences(subscribe(2, 1, "bob", 0)), ElementsAre(4, 5));
  SubscribeFrameResponse empty = subscribe(2, 1, "bob", 0);
  EXPECT_TRUE(empty.success());
  EXPECT_THAT(sequences(empty), IsEmpty());
}

// bob and carol each receive the same frames, so one poll does not use up what waits for the
// other. Comparing the whole messages also covers the fields beside the frames, such as the
// remaining count.
TEST_F(ForwarderCoreTest, RequestIFrameFlagChangesNothing) {
  join(2, "alice", {1}, {});
  join(2, "bob", {}, {1});
  join(2, "carol", {}, {1});
  for (uint64_t seq = 1; seq <= 3; ++seq) publishSequence(2, 1, "alice", seq);
  SubscribeFrameResponse plain = subscribe(2, 1, "bob", 2, false);
  SubscribeFrameResponse flagged = subscribe(2, 1, "carol", 2, true);
  EXPECT_TRUE(MessageDifferencer::Equals(plain, flagged));
  EXPECT_THAT(sequences(flagged), ElementsAre(1, 2));
}

TEST_F(ForwarderCoreTest, PublishersAreNamedOnlyWhenAskedFor) {
  join(2, "alice", {1}, {});
  join(2, "bob", {1}, {});
  join(2, "carol", {}, {1});
  join(2, "dave", {}, {1});
  publishSequence(2, 1, "alice", 1);
  publishSequence(2, 1, "bob", 2);
  publishSequence(2, 1, "alice", 3);

  SubscribeFrameRequest request;
  request.set_session_id(2);
  request.set_channel_id(1);
  request.set_client_name("carol");
  request.set_include_publishers(true);
  SubscribeFrameResponse named = test::poll(core_, request);
  EXPECT_THAT(sequences(named), ElementsAre(1, 2, 3));
  // The names run parallel to the frames, one entry for each, so alice appears twice and is not
  // merged into one entry.
  EXPECT_THAT(named.publishers(), ElementsAre("alice", "bob", "alice"));

  // dave takes this second poll because carol's frames were already removed by hers.
  const SubscribeFrameResponse plain = subscribe(2, 1, "dave");
  EXPECT_THAT(sequences(plain), ElementsAre(1, 2, 3));
  EXPECT_THAT(plain.publishers(), IsEmpty());
}

// Unlike a failed publish, which prints to both streams, a failed poll must stay silent and report
// its reason in the answer alone.
TEST_F(ForwarderCoreTest, SubscribeFailuresPrintNothing) {
  join(2, "bob", {}, {1});
  struct Case {
    uint32_t session;
    uint32_t channel;
    const char* error;
  };
  for (const Case& c :
       {Case{9, 1, "Session not found"}, Case{2, 8, "Channel not found"}}) {
    SCOPED_TRACE(c.error);
    test::OutputCapture capture;
    SubscribeFrameResponse response = subscribe(c.session, c.channel, "bob");
    const test::CapturedOutput output = capture.finish();
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
    EXPECT_FALSE(response.success());
    EXPECT_EQ(response.error(), c.error);
  }
}

// dave belongs to the session but to no channel. His poll succeeds with nothing in it, and it
// still counts as activity at 9'000'000.
TEST_F(ForwarderCoreTest, NonSubscriberGetsNoFramesButSuccess) {
  join(2, "alice", {1}, {});
  join(2, "dave", {}, {});
  publishSequence(2, 1, "alice", 1);
  now_ = 9'000'000;
  SubscribeFrameResponse response = subscribe(2, 1, "dave");
  EXPECT_TRUE(response.success());
  EXPECT_EQ(response.frames_size(), 0);
  EXPECT_EQ(lastActivityAtRemoval(2), 9'000'000);
}

// alice and bob both on channel 1 of session 5 see each other's acks.
TEST_F(ForwarderCoreTest, RemoteAckedSequenceComesFromTheOtherClient) {
  join(5, "alice", {1}, {1});
  join(5, "bob", {1}, {1});
  EXPECT_EQ(publishSequence(5, 1, "bob", 1).remote_acked_sequence(), 0u);

  EXPECT_TRUE(ack(5, 1, "bob", 40).success());
  EXPECT_EQ(publishSequence(5, 1, "alice", 1).remote_acked_sequence(), 40u);
  EXPECT_EQ(subscribe(5, 1, "alice").remote_acked_sequence(), 40u);
  // bob has acked 40 himself but sees 0, because a client is shown the other side's ack and not
  // its own.
  EXPECT_EQ(publishSequence(5, 1, "bob", 2).remote_acked_sequence(), 0u);

  EXPECT_TRUE(ack(5, 1, "alice", 50).success());
  // The second ack is lower than the first and replaces it: after 50 and then 20, bob reads 20.
  // The value kept is the latest, not the highest.
  EXPECT_TRUE(ack(5, 1, "alice", 20).success());
  EXPECT_EQ(subscribe(5, 1, "bob").remote_acked_sequence(), 20u);
  // Acks are per channel: channel 2 has none.
  EXPECT_EQ(ack(5, 2, "bob", 7).success(), true);
  // bob's ack of 7 went to channel 2, so channel 1 still shows his 40.
  EXPECT_EQ(publishSequence(5, 1, "alice", 2).remote_acked_sequence(), 40u);
}

// Both sessions use the same client names and channel number, so the session id alone separates
// them. The 33 acked in session 6 must show there and leave session 5 at 0.
TEST_F(ForwarderCoreTest, AcksOfAnotherSessionAreNotEchoed) {
  join(5, "alice", {1}, {});
  join(5, "bob", {}, {1});
  join(6, "alice", {1}, {});
  join(6, "bob", {}, {1});
  ack(6, 1, "bob", 33);
  EXPECT_EQ(publishSequence(5, 1, "alice", 1).remote_acked_sequence(), 0u);
  EXPECT_EQ(publishSequence(6, 1, "alice", 1).remote_acked_sequence(), 33u);
}

// Channel 77 is not part of the session, yet its ack is stored, since sendAck requires the session
// but not the channel. The ack arrives at 4'000'000, while the last activity stays at the join
// time of 1'000'000: acking alone does not keep a session from going idle.
TEST_F(ForwarderCoreTest, SendAckRecordsUnknownChannelAndDoesNotTouch) {
  join(5, "alice", {1}, {});
  now_ = 4'000'000;
  test::OutputCapture capture;
  SendAckResponse response = ack(5, 77, "alice", 12);
  const test::CapturedOutput output = capture.finish();
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "");
  EXPECT_TRUE(response.success());
  EXPECT_EQ(sessions_.ackedSequence(5, "alice", 77), 12u);
  EXPECT_EQ(lastActivityAtRemoval(5), 1'000'000);
}

// An unset ack reads as its defaults, session 0 and an empty name. The call therefore fails like
// any other missing session, and succeeds once a client with an empty name has joined session 0.
TEST_F(ForwarderCoreTest, SendAckWithoutAckLooksUpSessionZero) {
  SendAckResponse response;
  core_.sendAck(SendAckRequest(), &response);
  EXPECT_FALSE(response.success());
  EXPECT_EQ(response.error(), "Session not found");

  join(0, "", {}, {});
  SendAckResponse again;
  core_.sendAck(SendAckRequest(), &again);
  EXPECT_TRUE(again.success());
  EXPECT_EQ(again.error(), "");
}

TEST_F(ForwarderCoreTest, SendAckToMissingSessionIsRefused) {
  SendAckResponse response = ack(3, 1, "bob", 5);
  EXPECT_FALSE(response.success());
  EXPECT_EQ(response.error(), "Session not found");
  // The refused ack leaves nothing behind; an unknown session reads as 0.
  EXPECT_EQ(sessions_.ackedSequence(3, "bob", 1), 0u);
}

// The session is checked before the channel, and success means just that both exist. As with acks,
// the request at 6'000'000 does not count as activity, so the join time remains.
TEST_F(ForwarderCoreTest, RequestIFrameOnlyChecksExistence) {
  join(4, "alice", {1}, {});
  now_ = 6'000'000;
  struct Case {
    uint32_t session;
    uint32_t channel;
    bool success;
    const char* error;
  };
  for (const Case& c :
       {Case{4, 1, true, ""}, Case{4, 2, false, "Channel not found"},
        Case{8, 1, false, "Session not found"}}) {
    SCOPED_TRACE(std::to_string(c.session) + "/" + std::to_string(c.channel));
    RequestIFrameRequest request;
    request.set_session_id(c.session);
    request.set_channel_id(c.channel);
    RequestIFrameResponse response;
    core_.requestIFrame(request, &response);
    EXPECT_EQ(response.success(), c.success);
    EXPECT_EQ(response.error(), c.error);
  }
  EXPECT_EQ(lastActivityAtRemoval(4), 1'000'000);
}

TEST_F(ForwarderCoreTest, GetChannelInfoReportsChannels) {
  // The declared types are not what the answer reports.
  const JoinSessionRequest request = joinRequest(4, "alice", {3}, {1});
  JoinSessionResponse joined;
  quietly([&] { core_.joinSession(request, &joined); });
  ASSERT_TRUE(joined.success());

  auto info = [&](uint32_t session, uint32_t channel) {
    GetChannelInfoRequest r;
    r.set_session_id(session);
    r.set_channel_id(channel);
    GetChannelInfoResponse response;
    core_.getChannelInfo(r, &response);
    return response;
  };
  // Channel 0 asks for all channels of the session. They come in ascending order of id, so 1
  // precedes 3 although alice subscribes to 1 and publishes on 3.
  GetChannelInfoResponse all = info(4, 0);
  EXPECT_TRUE(all.success());
  ASSERT_EQ(all.channels_size(), 2);
  EXPECT_EQ(all.channels(0).channel_id(), 1u);
  EXPECT_EQ(all.channels(0).subscriber_count(), 1u);
  EXPECT_EQ(all.channels(1).channel_id(), 3u);
  EXPECT_EQ(all.channels(1).publisher_count(), 1u);
  for (const ChannelInfo& channel : all.channels()) {
    EXPECT_EQ(channel.channel_type(), CHANNEL_TYPE_GENERIC);
    EXPECT_EQ(channel.data_type(), DATA_TYPE_UNSPECIFIED);
  }

  // A channel that does not exist gives success with an empty list, where requestIFrame would
  // answer with an error. Callers have to look at the list, not at the success flag.
  GetChannelInfoResponse missing_channel = info(4, 2);
  EXPECT_TRUE(missing_channel.success());
  EXPECT_EQ(missing_channel.channels_size(), 0);
  EXPECT_EQ(missing_channel.error(), "");

  GetChannelInfoResponse missing_session = info(9, 0);
  EXPECT_FALSE(missing_session.success());
  EXPECT_EQ(missing_session.error(), "Session not found");
  EXPECT_EQ(missing_session.channels_size(), 0);
}

TEST_F(ForwarderCoreTest, JoinAnswersWhatTheSessionManagerDecides) {
  JoinSessionResponse first = join(8, "bob", {2}, {1});
  EXPECT_TRUE(first.success());
  EXPECT_THAT(first.registered_channels(), ElementsAre(1, 2));
  JoinSessionResponse second = join(8, "alice", {}, {3});
  EXPECT_TRUE(second.success());
  EXPECT_EQ(second.client_count(), 2u);
  // The names are sorted and not in order of joining: bob came first but is listed second. The
  // channels above are sorted in the same way.
  EXPECT_THAT(second.connected_clients(), ElementsAre("alice", "bob"));

  JoinSessionRequest refused = joinRequest(8, "carol");
  // The session already runs in async mode from the earlier joins, so a client asking for sync is
  // turned away.
  refused.set_control_mode("sync");
  JoinSessionResponse response;
  core_.joinSession(refused, &response);
  EXPECT_FALSE(response.success());
  EXPECT_EQ(response.error(),
            "control_mode mismatch: expected 'async' but got 'sync'. All "
            "clients in a session must use the same control mode!");
  // A refused join reports 0 clients, not the two that are still in the session.
  EXPECT_EQ(response.client_count(), 0u);
}

}  // namespace
}  // namespace kavo
