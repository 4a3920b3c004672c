// What an operator sees of delivery on the real server: a subscriber that
// polls late by a known amount shows that wait in ListSessions and on the
// metrics page, per delivery path, and the whole metrics page passes the
// strict exposition-format check.
#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "client/admin_client.h"
#include "e2e/relay_test_server.h"
#include "support/exposition_checker.h"

namespace kavo::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// How long the late subscriber waits before it polls.
constexpr auto kStall = 300ms;

// Valid only when the first session and its first channel are the ones wanted; each test here
// joins one session with one channel. The reference points into the response, so the caller must
// keep that alive.
const ChannelState& channelOf(const ListSessionsResponse& state) {
  return state.sessions(0).channels(0);
}

// After a missing path is recorded as a failure, the first entry is returned only because a
// reference has to refer to something. The list must therefore not be empty; subscriberOf follows
// the same pattern.
const FrameWaits& waitsOf(const ChannelState& channel,
                          const std::string& path) {
  for (const FrameWaits& waits : channel.waits()) {
    if (waits.path() == path) return waits;
  }
  ADD_FAILURE() << "no waits for " << path;
  return channel.waits(0);
}

const SubscriberState& subscriberOf(const ChannelState& channel,
                                    const std::string& name) {
  for (const SubscriberState& s : channel.subscribers()) {
    if (s.client_name() == name) return s;
  }
  ADD_FAILURE() << "no subscriber " << name;
  return channel.subscribers(0);
}

// Every test gets its own server, so counts start from zero and can be compared as absolute
// numbers.
class OperatorViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    metrics_port_ = freeLoopbackPort();
    RelayTestServer::Options options;
    options.extra_args = {"--metrics-port", std::to_string(metrics_port_)};
    server_ = std::make_unique<RelayTestServer>(options);
    ASSERT_TRUE(server_->waitStarted()) << server_->process().err();
  }

  ListSessionsResponse listSessions() {
    AdminClient admin("127.0.0.1:" + std::to_string(server_->port()), 30s);
    ListSessionsResponse state;
    EXPECT_TRUE(admin.listSessions(0, &state).ok());
    return state;
  }
  std::string metricsPage() {
    httplib::Client http("127.0.0.1", metrics_port_);
    http.set_read_timeout(30, 0);
    auto result = http.Get("/metrics");
    EXPECT_TRUE(result);
    // No answer gives an empty page, on which the substring checks then fail as well.
    return result ? result->body : "";
  }

  int metrics_port_ = 0;
  std::unique_ptr<RelayTestServer> server_;
};

TEST_F(OperatorViewTest, ALatePollShowsItsWaitOnThePollPath) {
  ASSERT_TRUE(server_->join(80, "arm", {1}, {}).success());
  ASSERT_TRUE(server_->join(80, "late", {}, {1}).success());
  for (uint64_t i = 1; i <= 5; ++i) {
    ASSERT_TRUE(server_->publish(80, 1, "arm", i).success());
  }
  // Every frame was accepted before this point, so each waits at least the
  // stall before the poll takes it.
  std::this_thread::sleep_for(kStall);
  ASSERT_EQ(server_->subscribe(80, 1, "late").frames_size(), 5);

  const ListSessionsResponse state = listSessions();
  const ChannelState& channel = channelOf(state);
  const FrameWaits& poll = waitsOf(channel, "poll");
  EXPECT_EQ(poll.frames(), 5u);
  EXPECT_EQ(waitsOf(channel, "stream").frames(), 0u);
  // No frame in a bucket that ends below the stall.
  ASSERT_EQ(state.wait_bucket_bounds_seconds_size() + 1,
            poll.bucket_counts_size());
  for (int i = 0; i < state.wait_bucket_bounds_seconds_size(); ++i) {
    // The 0.3 here and below is kStall in seconds, so the two must change together. A bound of 0.2
    // is checked, while one of 0.5 may rightly hold frames.
    if (state.wait_bucket_bounds_seconds(i) < 0.3) {
      EXPECT_EQ(poll.bucket_counts(i), 0u)
          << "le " << state.wait_bucket_bounds_seconds(i);
    }
  }
  // Five frames of at least 0.3 s each make 1.5 s or more. There is no upper limit, since a slow
  // machine only lengthens the waits.
  EXPECT_GE(poll.sum_seconds(), 5 * 0.3);
  EXPECT_GE(poll.p50_seconds(), 0.2);  // the stall's bucket starts there
  EXPECT_GE(channel.wait_p50_seconds(), 0.2);
  EXPECT_GE(channel.wait_p99_seconds(), channel.wait_p50_seconds());
  const SubscriberState& late = subscriberOf(channel, "late");
  EXPECT_EQ(late.delivery_path(), "poll");
  EXPECT_GT(late.receiving_since_us(), 0);

  const std::string page = metricsPage();
  // Left open after le= so that each check can append its own bound and value. Exposition buckets
  // are cumulative: 0 at 0.2 and 5 at +Inf mean that all five frames waited longer than 0.2 s.
  const std::string labels = "{session=\"80\",channel=\"1\",path=\"poll\",le=";
  EXPECT_THAT(page, HasSubstr("kavo_frame_wait_seconds_bucket" + labels +
                              "\"0.2\"} 0\n"));
  EXPECT_THAT(page, HasSubstr("kavo_frame_wait_seconds_bucket" + labels +
                              "\"+Inf\"} 5\n"));
  EXPECT_THAT(ExpositionChecker::problems(page), ::testing::IsEmpty());
}

TEST_F(OperatorViewTest, StreamedFramesCountOnTheStreamPath) {
  ASSERT_TRUE(server_->join(81, "arm", {1}, {}).success());
  ASSERT_TRUE(server_->join(81, "watcher", {}, {1}).success());
  grpc::ClientContext context;
  // Bounds the blocking reads below: a frame that never arrives ends the stream with an error
  // instead of hanging the test.
  context.set_deadline(std::chrono::system_clock::now() + 60s);
  SubscribeFrameRequest request;
  request.set_session_id(81);
  request.set_channel_id(1);
  request.set_client_name("watcher");
  auto reader = server_->streamStub().StreamFrames(&context, request);
  // Blocks until the server has begun to answer the call, so the stream is in place before the
  // first frame is published.
  reader->WaitForInitialMetadata();
  for (uint64_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(server_->publish(81, 1, "arm", i).success());
  }
  int received = 0;
  SubscribeFrameResponse message;
  // One message may carry several frames, so frames are counted rather than reads. The count is
  // tested first because another Read after the third frame would block until the deadline.
  while (received < 3 && reader->Read(&message)) {
    received += message.frames_size();
  }
  ASSERT_EQ(received, 3);

  // Taken while the stream is still open, so the subscriber is seen in the middle of receiving.
  const ListSessionsResponse state = listSessions();
  const ChannelState& channel = channelOf(state);
  EXPECT_EQ(waitsOf(channel, "stream").frames(), 3u);
  EXPECT_EQ(waitsOf(channel, "poll").frames(), 0u);
  const SubscriberState& watcher = subscriberOf(channel, "watcher");
  EXPECT_EQ(watcher.delivery_path(), "stream");
  EXPECT_LE(watcher.receiving_since_us(), watcher.last_take_us());
  EXPECT_THAT(metricsPage(),
              HasSubstr("kavo_frame_wait_seconds_count{session=\"81\","
                        "channel=\"1\",path=\"stream\"} 3\n"));
  // The stream has no end of its own here, so it is cancelled before Finish, which would otherwise
  // wait for the server to close it. The resulting status is a cancellation and is ignored.
  context.TryCancel();
  reader->Finish();
}

}  // namespace
}  // namespace kavo::test
