/*
 * Sends joins, frames, acknowledgements and queries to a running server through server_ and checks
 * its answers. A test first joins its clients, because the channel lists given there decide who
 * may publish and who receives; frames then go in under one name and are fetched under another.
 * Sessions outlive the test that made them, so a new test needs an id not used here. Ids 42, 107
 * and 999 must stay without a session, since some tests expect them not to be found.
 */
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/relay_test_server.h"
#include "support/join_request.h"

namespace kavo::test {
namespace {

using ::google::protobuf::util::MessageDifferencer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One server shared by the tests of this suite; each test uses its own
// session ids.
class RelayEndToEndTest : public SharedServerTest {};

TEST_F(RelayEndToEndTest, RefusedJoinsAnswerTheirTexts) {
  // The first join fixes the settings of the session; later clients are measured against these
  // values.
  JoinSessionRequest first = joinRequest(100, "alice");
  first.set_update_rate_hz(30);
  first.set_flow_control_window_size(20);
  first.set_coupling_mode("tight");
  first.set_control_mode("sync");
  first.set_sync_window_size(2);
  ASSERT_TRUE(server_->join(first).success());

  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(JoinSessionRequest*);
    const char* error;
  };
  const Case cases[] = {
      {"update rate", [](JoinSessionRequest* r) { r->set_update_rate_hz(60); },
       "update_rate_hz mismatch: expected 30.000000 but got 60.000000"},
      {"window",
       [](JoinSessionRequest* r) { r->set_flow_control_window_size(5); },
       "flow_control_window_size mismatch"},
      {"coupling", [](JoinSessionRequest* r) { r->set_coupling_mode("loose"); },
       "coupling_mode mismatch: expected 'tight' but got 'loose'. All clients "
       "in a session must use the same coupling mode!"},
      {"control", [](JoinSessionRequest* r) { r->set_control_mode("async"); },
       "control_mode mismatch: expected 'sync' but got 'async'. All clients "
       "in a session must use the same control mode!"},
      {"sync window", [](JoinSessionRequest* r) { r->set_sync_window_size(3); },
       "sync_window_size mismatch: expected 2 but got 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the accepted request each time, so the one changed field is the sole reason for
    // a refusal and the changes do not add up over the rows.
    JoinSessionRequest request = first;
    request.set_client_name("bob");
    c.change(&request);
    JoinSessionResponse response = server_->join(request);
    EXPECT_FALSE(response.success());
    EXPECT_EQ(response.error(), c.error);
    // A refusal must not reveal the session: the id stays 0 and the client list empty, although
    // alice is in it.
    EXPECT_EQ(response.session_id(), 0u);
    EXPECT_EQ(response.connected_clients_size(), 0);
  }
  // The same name joins after five refusals and is listed once, which shows that the refused
  // attempts left no client behind.
  JoinSessionRequest agreeing = first;
  agreeing.set_client_name("bob");
  JoinSessionResponse joined = server_->join(agreeing);
  EXPECT_TRUE(joined.success());
  EXPECT_THAT(joined.connected_clients(), ElementsAre("alice", "bob"));
}

TEST_F(RelayEndToEndTest, FramesArriveFieldForField) {
  // The first list holds the channels a client publishes on, the second those it subscribes to.
  ASSERT_TRUE(server_->join(101, "alice", {1}, {}).success());
  ASSERT_TRUE(server_->join(101, "bob", {}, {1}).success());

  PublishFrameRequest request;
  request.set_session_id(101);
  request.set_channel_id(1);
  request.set_client_name("alice");
  DataFrame* frame = request.mutable_frame();
  frame->set_frame_type(FRAME_TYPE_IFRAME);
  frame->set_sequence(7);
  frame->set_reference_sequence(3);
  frame->set_update_mode(UPDATE_MODE_REPLACE);
  frame->set_timestamp(1700000000123456);
  // A value the server would hardly produce itself: the comparison below fails if the relay puts
  // its own time here.
  frame->set_server_timestamp(-42);
  DataUnit* unit = frame->add_units();
  unit->set_object_id("tool");
  unit->set_data_type(DATA_TYPE_POSITION);
  unit->mutable_position()->set_x(0.125);
  unit->mutable_position()->set_qw(1);
  frame->add_units()->mutable_force()->set_tz(-9.5);
  frame->add_units()->mutable_velocity()->set_wy(2.5);
  frame->add_units()->mutable_scalar()->set_unit("kPa");
  // The explicit length keeps the zero byte; built from the literal alone, the string would be
  // empty.
  frame->add_units()->mutable_custom()->set_data(std::string("\0\1", 2));
  frame->add_units()->set_object_id("empty");  // no value at all
  // The enum value is given as a bare number, to check that the relay passes on the number itself.
  // As the seventh unit added, it is units(6) below.
  frame->add_units()->set_data_type(static_cast<DataType>(999));
  PublishFrameResponse published = server_->publish(request);
  ASSERT_TRUE(published.success()) << published.error();
  EXPECT_EQ(published.sequence(), 7u);
  // The count includes the frame just published, as bob has not fetched anything yet.
  EXPECT_EQ(published.queue_size(), 1u);
  EXPECT_TRUE(published.has_flow_control());

  SubscribeFrameResponse got = server_->subscribe(101, 1, "bob");
  ASSERT_TRUE(got.success());
  ASSERT_EQ(got.frames_size(), 1);
  // `frame` still points into the request that was sent, so this compares what went in with what
  // came out.
  EXPECT_TRUE(MessageDifferencer::Equals(got.frames(0), *frame))
      << got.frames(0).DebugString();
  EXPECT_EQ(got.frames(0).units(6).data_type(), 999);
}

TEST_F(RelayEndToEndTest, TwoSubscribersEachGetEveryFrameOnce) {
  // alice subscribes to the channel she publishes on, so her empty result at the end cannot come
  // from a missing subscription.
  ASSERT_TRUE(server_->join(102, "alice", {1}, {1}).success());
  ASSERT_TRUE(server_->join(102, "bob", {}, {1}).success());
  ASSERT_TRUE(server_->join(102, "carol", {}, {1}).success());
  for (uint64_t seq = 1; seq <= 4; ++seq) {
    ASSERT_TRUE(server_->publish(102, 1, "alice", seq).success());
  }
  // The limit of 3 leaves frame 4 waiting for bob's next call. What carol fetches in between does
  // not move his position, nor his hers.
  EXPECT_THAT(sequences(server_->subscribe(102, 1, "bob", 3)),
              ElementsAre(1, 2, 3));
  EXPECT_THAT(sequences(server_->subscribe(102, 1, "carol")),
              ElementsAre(1, 2, 3, 4));
  EXPECT_THAT(sequences(server_->subscribe(102, 1, "bob")), ElementsAre(4));
  EXPECT_THAT(sequences(server_->subscribe(102, 1, "carol")), ElementsAre());
  // A publisher never receives its own frames.
  EXPECT_THAT(sequences(server_->subscribe(102, 1, "alice")), ElementsAre());
}

TEST_F(RelayEndToEndTest, FullQueueDropsItsOldestFrame) {
  ASSERT_TRUE(server_->join(103, "alice", {1}, {}).success());
  ASSERT_TRUE(server_->join(103, "bob", {}, {1}).success());
  PublishFrameResponse last;
  // bob fetches nothing during the loop, so the queue fills. Frame 10001 finds 10000 waiting and
  // pushes out frame 1, yet the publish still succeeds.
  for (uint64_t seq = 1; seq <= 10001; ++seq) {
    last = server_->publish(103, 1, "alice", seq);
    ASSERT_TRUE(last.success()) << seq;
  }
  EXPECT_EQ(last.queue_size(), 10000u);
  EXPECT_EQ(server_->channelInfo(103, 1).channels(0).queue_size(), 10000u);
  SubscribeFrameResponse got = server_->subscribe(103, 1, "bob");
  // The first frame left is 2 and the last is 10001, which makes exactly 10000. The test stops
  // here on another count, because frames(9999) is read below.
  ASSERT_EQ(got.frames_size(), 10000);
  EXPECT_EQ(got.frames(0).sequence(), 2u);
  EXPECT_EQ(got.frames(9999).sequence(), 10001u);
}

TEST_F(RelayEndToEndTest, AcknowledgementsAreEchoedToTheOtherClient) {
  ASSERT_TRUE(server_->join(104, "alice", {1}, {1}).success());
  ASSERT_TRUE(server_->join(104, "bob", {1}, {1}).success());
  // Nothing has been published yet, so 40 is taken as given and not compared with the frames sent.
  EXPECT_TRUE(server_->ack(104, 1, "bob", 40).success());
  EXPECT_EQ(server_->publish(104, 1, "alice", 1).remote_acked_sequence(), 40u);
  EXPECT_EQ(server_->subscribe(104, 1, "alice").remote_acked_sequence(), 40u);
  // bob sees 0 because his own acknowledgement is not echoed to him and alice has not sent one so
  // far.
  EXPECT_EQ(server_->subscribe(104, 1, "bob").remote_acked_sequence(), 0u);
  EXPECT_TRUE(server_->ack(104, 1, "alice", 9).success());
  EXPECT_EQ(server_->publish(104, 1, "bob", 1).remote_acked_sequence(), 9u);

  SendAckResponse missing = server_->ack(999, 1, "bob", 1);
  EXPECT_FALSE(missing.success());
  EXPECT_EQ(missing.error(), "Session not found");
}

TEST_F(RelayEndToEndTest, FastPublisherIsToldToPause) {
  ASSERT_TRUE(server_->join(105, "alice", {1}, {}).success());
  ASSERT_TRUE(server_->join(105, "bob", {1}, {}).success());
  // These five frames are what alice is measured against. Her 10 against bob's 5 still continue;
  // the 11th is the first that asks for a pause.
  for (uint64_t seq = 1; seq <= 5; ++seq) server_->publish(105, 1, "bob", seq);
  for (uint64_t seq = 1; seq <= 10; ++seq) {
    // Copied, not bound by reference, because the response it belongs to is gone at the end of the
    // statement.
    const FlowControlAction flow =
        server_->publish(105, 1, "alice", seq).flow_control();
    EXPECT_EQ(flow.action(), FlowControlAction::CONTINUE) << seq;
  }
  const FlowControlAction paused =
      server_->publish(105, 1, "alice", 11).flow_control();
  EXPECT_EQ(paused.action(), FlowControlAction::PAUSE_CYCLES);
  EXPECT_EQ(paused.pause_cycles(), 1u);
  // Only the presence of a reason is checked, so its wording may change freely.
  EXPECT_FALSE(paused.reason().empty());
  // The windows were reset by the pause.
  EXPECT_EQ(server_->publish(105, 1, "alice", 12).flow_control().action(),
            FlowControlAction::CONTINUE);
}

TEST_F(RelayEndToEndTest, ChannelInfoAndIFrameRequests) {
  JoinSessionRequest request = joinRequest(106, "alice", {5}, {2});
  // The dump expected for channel 5 shows CHANNEL_TYPE_GENERIC all the same, so the type reported
  // does not follow this request.
  request.mutable_publish_channels(0)->set_channel_type(CHANNEL_TYPE_FORCE);
  request.mutable_publish_channels(0)->set_data_type(DATA_TYPE_FORCE);
  ASSERT_TRUE(server_->join(request).success());
  ASSERT_TRUE(server_->publish(106, 5, "alice", 1).success());

  // Channel id 0 asks for all channels of the session. They come in ascending order, 2 before 5,
  // although the channel to publish on is named first in the join.
  GetChannelInfoResponse all = server_->channelInfo(106, 0);
  EXPECT_TRUE(all.success());
  ASSERT_EQ(all.channels_size(), 2);
  EXPECT_EQ(all.channels(0).DebugString(),
            "channel_id: 2\nchannel_type: CHANNEL_TYPE_GENERIC\n"
            "subscriber_count: 1\n");
  EXPECT_EQ(all.channels(1).DebugString(),
            "channel_id: 5\nchannel_type: CHANNEL_TYPE_GENERIC\n"
            "publisher_count: 1\nqueue_size: 1\n");
  // An unknown channel gives an empty list, while an unknown session is an error.
  EXPECT_EQ(server_->channelInfo(106, 3).channels_size(), 0);
  EXPECT_EQ(server_->channelInfo(107, 0).error(), "Session not found");

  EXPECT_TRUE(server_->requestIFrame(106, 5).success());
  EXPECT_EQ(server_->requestIFrame(106, 4).error(), "Channel not found");
  // Channel 5 exists in session 106, but the session is looked up first and its error is the one
  // returned.
  EXPECT_EQ(server_->requestIFrame(107, 5).error(), "Session not found");
}

TEST_F(RelayEndToEndTest, PublishFailuresAreAnsweredAndLogged) {
  // bob joins as a subscriber only. The three publishes then fail one step later each time: no
  // session, no such channel, and a channel on which he is not a publisher.
  ASSERT_TRUE(server_->join(108, "bob", {}, {1}).success());
  PublishFrameResponse no_session = server_->publish(42, 1, "zed", 1);
  EXPECT_EQ(no_session.error(), "Session not found");
  PublishFrameResponse no_channel = server_->publish(108, 9, "bob", 1);
  EXPECT_EQ(no_channel.error(), "Channel not found");
  PublishFrameResponse not_publisher = server_->publish(108, 1, "bob", 1);
  EXPECT_FALSE(not_publisher.success());
  EXPECT_EQ(not_publisher.error(),
            "Failed to enqueue data - publisher not registered");
  // Flow control is filled in for accepted frames, so a refused one must not carry any.
  EXPECT_FALSE(not_publisher.has_flow_control());

  TestProcess& process = server_->process();
  // Output of the other process arrives with a delay, so the test waits for the line of the last
  // failure. The calls ran one after another, so the earlier error lines are in the text copied
  // after it.
  EXPECT_TRUE(process.waitForErr(
      "[❌ PublishFrame ERROR] Enqueue failed for client 'bob' on channel 1\n",
      std::chrono::seconds(10)));
  const std::string err = process.err();
  // Searched for as a part, because the shared server's output also holds the lines caused by
  // other tests.
  EXPECT_THAT(err, HasSubstr("[❌ PublishFrame ERROR] Session 42 not found\n"));
  EXPECT_THAT(err, HasSubstr("[❌ PublishFrame ERROR] Channel 9 not found in "
                             "session 108\n"));
  EXPECT_THAT(process.out(),
              HasSubstr("[🔍 PublishFrame DEBUG] Received request: "
                        "session_id=42, channel_id=1, client_name='zed'\n"));
}

}  // namespace
}  // namespace kavo::test
