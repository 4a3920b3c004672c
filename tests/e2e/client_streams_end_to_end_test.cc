// The client library's streams against the real kavomesh-server: pushed
// delivery beside polling, the ways the server ends a stream, and publish
// streams answering exactly like the unary publish.

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "client/kavo_client.h"
#include "e2e/relay_test_server.h"

namespace kavo::test {
namespace {

using ::google::protobuf::util::MessageDifferencer;

// Upper bound for each wait; a passing test goes on as soon as its condition holds.
constexpr auto kDeadline = std::chrono::seconds(30);

// Collects the sequences a handler-mode subscription delivers.
class SequenceCollector {
 public:
  // The handler keeps a pointer to this collector, so the collector must outlive the subscription.
  // The tests declare it first, which makes it the later one to be destroyed.
  FrameSubscription::Handler handler() {
    return [this](const SubscribeFrameResponse& message) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const DataFrame& frame : message.frames()) {
        sequences_.push_back(frame.sequence());
      }
      changed_.notify_all();
    };
  }
  // Waits until at least `count` frames arrived; returns what arrived.
  std::vector<uint64_t> waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // On a timeout the wait just ends and the shorter list is returned, so the caller's comparison
    // reports what is missing.
    changed_.wait_for(lock, kDeadline,
                      [&] { return sequences_.size() >= count; });
    return sequences_;
  }

 private:
  std::mutex mutex_;  // guards sequences_
  std::condition_variable changed_;
  std::vector<uint64_t> sequences_;
};

// oneTo(3) is {1, 2, 3} and oneTo(0) is empty. Comparing with it catches lost, repeated and
// reordered frames alike.
std::vector<uint64_t> oneTo(uint64_t last) {
  std::vector<uint64_t> result;
  for (uint64_t k = 1; k <= last; ++k) result.push_back(k);
  return result;
}

DataFrame frameNumbered(uint64_t sequence) {
  DataFrame frame;
  frame.set_sequence(sequence);
  frame.add_units()->set_object_id("arm");
  return frame;
}

// The tests take session ids of their own (300, 301, 302 and from 311 up), so none meets channels
// or clients left by another.
class ClientStreamsEndToEndTest : public SharedServerTest {
 protected:
  // A client joined to `session` with the given channels.
  static std::unique_ptr<KavoClient> joined(uint32_t session,
                                            const std::string& name,
                                            std::vector<ChannelDecl> publish,
                                            std::vector<ChannelDecl> subscribe,
                                            JoinParams params = {}) {
    auto client = std::make_unique<KavoClient>(target());
    // The session, name and channels always come from the arguments. Of the params passed in, only
    // the other fields, such as the flow-control window, have an effect.
    params.session_id = session;
    params.client_name = name;
    params.publish_channels = std::move(publish);
    params.subscribe_channels = std::move(subscribe);
    ClientStatus status = client->join(params);
    // An ASSERT cannot be used in a function that returns a value, so a failed join is recorded
    // and the client is still returned.
    EXPECT_TRUE(status.ok()) << status.toString();
    return client;
  }
};

TEST_F(ClientStreamsEndToEndTest, PollersAndStreamersEachGetEveryFrameOnce) {
  // Both subscribers join before the first publish, so each is owed all 200 frames.
  auto streamer = joined(300, "streamer", {}, {1});
  auto poller = joined(300, "poller", {}, {1});
  auto arm = joined(300, "arm", {1}, {});
  SequenceCollector pushed;
  auto subscription = streamer->subscribe(1, 0, pushed.handler());

  // Half the frames by the unary call, half over a publish stream.
  for (uint64_t sequence = 1; sequence <= 100; ++sequence) {
    ASSERT_TRUE(arm->publish(1, frameNumbered(sequence)).ok());
  }
  auto stream = arm->publishStream(1);
  for (uint64_t sequence = 101; sequence <= 200; ++sequence) {
    ASSERT_TRUE(stream->write(frameNumbered(sequence)));
  }
  std::vector<PublishFrameResponse> answers;
  // No answer was read while writing, so close hands over all 100, the last one for frame 200.
  ASSERT_TRUE(stream->close(&answers).ok());
  ASSERT_EQ(answers.size(), 100u);
  EXPECT_EQ(answers.back().sequence(), 200u);

  std::vector<uint64_t> polled;
  const auto give_up = std::chrono::steady_clock::now() + kDeadline;
  // One poll may bring only part of the frames, so polling goes on until 200 have arrived or the
  // time is up.
  while (polled.size() < 200 && std::chrono::steady_clock::now() < give_up) {
    SubscribeFrameResponse response;
    ASSERT_TRUE(poller->poll(1, 0, &response).ok());
    for (const DataFrame& frame : response.frames()) {
      polled.push_back(frame.sequence());
    }
  }
  EXPECT_EQ(polled, oneTo(200));
  EXPECT_EQ(pushed.waitFor(200), oneTo(200));
  EXPECT_TRUE(subscription->close().ok());
}

TEST_F(ClientStreamsEndToEndTest, RefusedSubscriptionsEndWithTheServersText) {
  // "arm" only publishes on channel 1, which makes the "publisher only" case a known client asking
  // for a channel it may not read.
  auto arm = joined(301, "arm", {1}, {});
  struct Case {
    const char* what;
    uint32_t session;
    uint32_t channel;
    grpc::StatusCode code;
    std::string text;  // contained in the message
  };
  const Case cases[] = {
      {"unknown session", 999301, 1, grpc::StatusCode::NOT_FOUND,
       "Session not found"},
      {"unknown channel", 301, 9, grpc::StatusCode::NOT_FOUND,
       "Channel not found"},
      {"publisher only", 301, 1, grpc::StatusCode::FAILED_PRECONDITION,
       "subscriber"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KavoClient client(target());
    // Attaching names the session and client without joining, so the client can point at a session
    // that does not exist and the refusal comes from the subscription.
    client.attach(c.session, "arm");
    auto subscription = client.subscribe(c.channel);
    SubscribeFrameResponse message;
    // Without a handler, messages are pulled with next. It returns false when the stream has ended
    // without a message, and close then gives the reason.
    EXPECT_FALSE(subscription->next(&message));
    ClientStatus status = subscription->close();
    EXPECT_TRUE(status.isApplication()) << status.toString();
    EXPECT_EQ(status.code(), c.code);
    EXPECT_NE(status.message().find(c.text), std::string::npos)
        << status.message();
  }
}

TEST_F(ClientStreamsEndToEndTest, ANewerStreamOfTheSameClientReplacesTheOld) {
  auto viewer = joined(302, "viewer", {}, {1});
  auto arm = joined(302, "arm", {1}, {});
  SequenceCollector first_frames;
  auto first = viewer->subscribe(1, 0, first_frames.handler());
  ASSERT_TRUE(arm->publish(1, frameNumbered(1)).ok());
  // Receiving frame 1 proves that the first stream is open. Without this wait the second could
  // reach the server first, and the replacement would go the other way.
  ASSERT_EQ(first_frames.waitFor(1), oneTo(1)) << "the first stream is open";

  KavoClient reconnected(target());
  reconnected.attach(302, "viewer");
  SequenceCollector second_frames;
  auto second = reconnected.subscribe(1, 0, second_frames.handler());
  // The old stream must have ended before frame 2 is published, so that only the new one can
  // receive it.
  ASSERT_TRUE(first->waitForEnd(kDeadline));
  ClientStatus status = first->close();
  EXPECT_EQ(status.code(), grpc::StatusCode::ABORTED) << status.toString();
  EXPECT_NE(status.message().find("replaced"), std::string::npos)
      << status.message();

  ASSERT_TRUE(arm->publish(1, frameNumbered(2)).ok());
  // Only frame 2 arrives: frame 1 was already delivered on the first stream and is not sent again.
  EXPECT_EQ(second_frames.waitFor(1), std::vector<uint64_t>{2});
  EXPECT_TRUE(second->close().ok());
}

// Two sessions set up alike, one fed by the unary call and one by a
// publish stream, must see the same answers frame for frame.
TEST_F(ClientStreamsEndToEndTest, PublishStreamAnswersLikeTheUnaryCall) {
  struct Case {
    const char* what;
    bool registered;          // the publisher declared the channel
    uint32_t channel;         // the channel written to
    uint32_t session_offset;  // added to the session id written to
    uint32_t window;          // flow-control window of the session
    int frames;
  };
  const Case cases[] = {
      {"accepted", true, 1, 0, 0, 5},
      {"pause advised", true, 1, 0, 4, 12},
      {"not a publisher", false, 1, 0, 0, 3},
      {"unknown channel", true, 7, 0, 0, 2},
      {"unknown session", true, 1, 500000, 0, 2},
  };
  // Raised before each run, so every run has a fresh session: 311 unary and 312 streamed for the
  // first case, up to 319 and 320 for the last.
  uint32_t session = 310;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<PublishFrameResponse>> runs;
    for (bool streamed : {false, true}) {
      ++session;
      JoinParams params;
      // Matches the two clients that join below, viewer and arm.
      params.expected_clients = 2;
      params.flow_control_window_size = c.window;
      // The viewer subscribes to channel 1, so the channel is declared even when arm does not
      // register as its publisher. It never reads, so with a window of 4 the 12 frames of "pause
      // advised" pile up past the window.
      auto viewer = joined(session, "viewer", {2}, {1}, params);
      auto arm = joined(session, "arm",
                        c.registered ? std::vector<ChannelDecl>{1}
                                     : std::vector<ChannelDecl>{},
                        {2}, params);
      // Redirects the client after a valid join. An offset of 0 keeps its session, while 500000
      // turns 319 into 500319, which nobody has joined.
      arm->attach(session + c.session_offset, "arm");
      std::vector<PublishFrameResponse> answers;
      if (streamed) {
        auto stream = arm->publishStream(c.channel);
        for (int k = 1; k <= c.frames; ++k) {
          ASSERT_TRUE(stream->write(frameNumbered(k)));
        }
        // The stream itself must close without error even when its frames are refused; a refusal
        // is carried by the answer to that frame.
        ASSERT_TRUE(stream->close(&answers).ok());
      } else {
        for (int k = 1; k <= c.frames; ++k) {
          PublishFrameResponse answer;
          ClientStatus status =
              arm->publish(c.channel, frameNumbered(k), &answer);
          // A refusal by the server is an expected result in some cases and its answer is kept for
          // the comparison. Only a transport failure leaves nothing to compare.
          ASSERT_FALSE(status.isTransport()) << status.toString();
          answers.push_back(answer);
        }
      }
      runs.push_back(std::move(answers));
    }
    ASSERT_EQ(runs[0].size(), static_cast<size_t>(c.frames));
    ASSERT_EQ(runs[1].size(), runs[0].size());
    for (size_t k = 0; k < runs[0].size(); ++k) {
      // All fields are compared, so an answer that carried the session id or a time would differ
      // between the two runs.
      EXPECT_TRUE(MessageDifferencer::Equals(runs[0][k], runs[1][k]))
          << "frame " << k + 1 << "\nunary:  " << runs[0][k].ShortDebugString()
          << "\nstream: " << runs[1][k].ShortDebugString();
    }
  }
}

// Runs a server of its own, because stopping a shared one would take it away from other tests.
TEST(ClientStreamsShutdownTest, StoppedServerEndsOpenStreamsAsUnavailable) {
  RelayTestServer server;
  ASSERT_TRUE(server.waitStarted()) << server.process().err();
  const std::string target = "127.0.0.1:" + std::to_string(server.port());
  KavoClient arm(target);
  JoinParams params;
  params.session_id = 7;
  params.client_name = "arm";
  params.publish_channels = {1};
  params.subscribe_channels = {2};
  ASSERT_TRUE(arm.join(params).ok());
  SequenceCollector frames;
  // Nobody publishes on channel 2, so this stream stays idle and only the shutdown can end it.
  auto subscription = arm.subscribe(2, 0, frames.handler());
  auto stream = arm.publishStream(1);
  ASSERT_TRUE(stream->write(frameNumbered(1)));
  PublishFrameResponse answer;
  // A successful write does not show that the server has the frame, but an answer does. Stopping
  // the server earlier could test a stream that never opened.
  ASSERT_TRUE(stream->read(&answer)) << "both streams are open";

  server.process().terminate();
  ASSERT_TRUE(subscription->waitForEnd(kDeadline));
  ClientStatus status = subscription->close();
  // The shutdown must count as a transport failure, unlike the refusals above, so that a client
  // can tell a lost server from a rejected request.
  EXPECT_TRUE(status.isTransport()) << status.toString();
  EXPECT_EQ(status.code(), grpc::StatusCode::UNAVAILABLE);
  status = stream->close();
  EXPECT_EQ(status.code(), grpc::StatusCode::UNAVAILABLE) << status.toString();
}

}  // namespace
}  // namespace kavo::test
