// The limits against the real server: each refusal with its status and
// text, the poll that stops at its byte budget, drop-oldest by bytes, the
// server-wide queue account, and a port taken by another server.

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/relay_test_server.h"
#include "kavomesh.grpc.pb.h"

namespace kavo::test {
namespace {

using testing::HasSubstr;

// One session may fill the whole server here (its own budget is larger):
// these tests are about the channel and server budgets; the session budget
// has its own test.
constexpr char kLimits[] = R"("limits": {
    "max_message_bytes": 65536, "max_response_bytes": 3500,
    "max_queue_bytes_per_channel": 12000, "max_total_queue_bytes": 30000,
    "max_queue_bytes_per_session": 1000000,
    "max_sessions": 3, "max_client_name_bytes": 16},
  "channel": {"max_channels_per_session": 4})";

// A publish of one frame carrying `bytes` bytes of custom data.
PublishFrameRequest bigPublish(uint32_t session, uint32_t channel,
                               const std::string& client, uint64_t sequence,
                               size_t bytes, char fill = 'x') {
  PublishFrameRequest request;
  request.set_session_id(session);
  request.set_channel_id(channel);
  request.set_client_name(client);
  DataFrame* frame = request.mutable_frame();
  frame->set_sequence(sequence);
  frame->add_units()->mutable_custom()->set_data(std::string(bytes, fill));
  return request;
}

class LimitsEndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    RelayTestServer::Options options;
    options.extra_sections = kLimits;
    server_ = std::make_unique<RelayTestServer>(options);
    ASSERT_TRUE(server_->waitStarted()) << server_->process().err();
  }

  // The status of a publish sent with `compression`.
  grpc::Status rawPublish(const PublishFrameRequest& request,
                          grpc_compression_algorithm compression) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::seconds(30));
    context.set_compression_algorithm(compression);
    PublishFrameResponse response;
    return server_->stub().PublishFrame(&context, request, &response);
  }

  std::unique_ptr<RelayTestServer> server_;
};

TEST_F(LimitsEndToEndTest, RefusesWhatPassesALimitWithAStatusOrText) {
  RelayTestServer& server = *server_;
  ASSERT_TRUE(server.join(1, "pub", {1}, {}).success());
  ASSERT_TRUE(server.join(1, "sub", {}, {1}).success());
  ASSERT_TRUE(server.join(2, "pub", {}, {}).success());

  // Requests over max_message_bytes never reach the relay, compressed or
  // not: 1 MB of zeros is about 1 KB on the wire.
  for (auto compression : {GRPC_COMPRESS_NONE, GRPC_COMPRESS_GZIP}) {
    SCOPED_TRACE(compression);
    const size_t bytes = compression == GRPC_COMPRESS_NONE ? 70000 : 1 << 20;
    const grpc::Status status =
        rawPublish(bigPublish(1, 1, "pub", 1, bytes, '\0'), compression);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
        << status.error_message();
  }
  EXPECT_TRUE(
      rawPublish(bigPublish(1, 1, "pub", 1, 1000), GRPC_COMPRESS_GZIP).ok());

  JoinSessionRequest many_channels;
  many_channels.set_session_id(2);
  many_channels.set_client_name("wide");
  for (uint32_t id = 1; id <= 5; ++id) {
    many_channels.add_subscribe_channels()->set_channel_id(id);
  }
  struct Case {
    const char* name;
    std::string error;
    std::string expected;
  } cases[] = {
      {"long name at join",
       server.join(1, std::string(17, 'n'), {}, {1}).error(),
       "Client name too long: 17 bytes, limits.max_client_name_bytes is 16"},
      {"long name on publish",
       server.publish(1, 1, std::string(17, 'n'), 1).error(),
       "Client name too long: 17 bytes, limits.max_client_name_bytes is 16"},
      {"long name on poll",
       server.subscribe(1, 1, std::string(17, 'n')).error(),
       "Client name too long: 17 bytes, limits.max_client_name_bytes is 16"},
      {"long name on ack", server.ack(1, 1, std::string(17, 'n'), 1).error(),
       "Client name too long: 17 bytes, limits.max_client_name_bytes is 16"},
      {"too many channels", server.join(many_channels).error(),
       "Channel limit exceeded: the join names 5 subscribe channels, "
       "channel.max_channels_per_session is 4"},
      {"frame larger than a channel queue",
       server.publish(bigPublish(1, 1, "pub", 2, 13000)).error(),
       "Frame too large for its channel: 13011 bytes, "
       "limits.max_queue_bytes_per_channel is 12000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error, c.expected);
  }
  ASSERT_TRUE(server.join(3, "pub", {}, {}).success());
  EXPECT_EQ(server.join(4, "pub", {}, {}).error(),
            "Session limit reached: the server already holds 3 sessions, "
            "limits.max_sessions is 3");
}

TEST_F(LimitsEndToEndTest, PollStopsAtItsByteBudgetAndLeavesTheRestQueued) {
  RelayTestServer& server = *server_;
  ASSERT_TRUE(server.join(1, "pub", {1}, {}).success());
  ASSERT_TRUE(server.join(1, "sub", {}, {1}).success());
  // Frames of about 1 KB: three fit the 3500-byte budget, not four.
  for (uint64_t sequence = 1; sequence <= 7; ++sequence) {
    ASSERT_TRUE(
        server.publish(bigPublish(1, 1, "pub", sequence, 1000)).success());
  }
  EXPECT_EQ(sequences(server.subscribe(1, 1, "sub", 0)),
            (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(sequences(server.subscribe(1, 1, "sub", 0)),
            (std::vector<uint64_t>{4, 5, 6}));
  EXPECT_EQ(sequences(server.subscribe(1, 1, "sub", 0)),
            (std::vector<uint64_t>{7}));
  // A frame larger than the whole budget goes alone.
  ASSERT_TRUE(server.publish(bigPublish(1, 1, "pub", 8, 5000)).success());
  ASSERT_TRUE(server.publish(bigPublish(1, 1, "pub", 9, 10)).success());
  EXPECT_EQ(sequences(server.subscribe(1, 1, "sub", 0)),
            (std::vector<uint64_t>{8}));
  EXPECT_EQ(sequences(server.subscribe(1, 1, "sub", 0)),
            (std::vector<uint64_t>{9}));
}

TEST_F(LimitsEndToEndTest, QueuesDropOldestByBytesAndTheServerRefusesWhenFull) {
  RelayTestServer& server = *server_;
  ASSERT_TRUE(server.join(1, "pub", {1, 2, 3}, {}).success());
  ASSERT_TRUE(server.join(1, "sub", {}, {1, 2, 3}).success());
  // Channel 1 holds 12000 bytes: about eleven 1 KB frames of the twenty.
  for (uint64_t sequence = 1; sequence <= 20; ++sequence) {
    ASSERT_TRUE(
        server.publish(bigPublish(1, 1, "pub", sequence, 1000)).success());
  }
  const uint32_t kept = server.channelInfo(1, 1).channels(0).queue_size();
  EXPECT_LT(kept, 12u);
  EXPECT_GT(kept, 9u);

  // The server holds 30000 bytes in all: channel 2 takes its 12000, and
  // channel 3 fills the rest.
  for (uint64_t sequence = 1; sequence <= 12; ++sequence) {
    ASSERT_TRUE(
        server.publish(bigPublish(1, 2, "pub", sequence, 1000)).success());
  }
  std::string refusal;
  uint64_t sequence = 0;
  while (refusal.empty() && sequence < 40) {
    PublishFrameResponse response =
        server.publish(bigPublish(1, 3, "pub", ++sequence, 1000));
    if (!response.success()) refusal = response.error();
  }
  EXPECT_EQ(refusal,
            "Server queue memory full: limits.max_total_queue_bytes (30000 "
            "bytes) reached, frame not queued");
  // The console writer prints it soon after the answer.
  EXPECT_TRUE(server.process().waitForErr(
      "[❌ PublishFrame ERROR] Enqueue failed for client 'pub' on channel 3: "
      "Server queue memory full",
      std::chrono::seconds(30)));
  // Nothing queued was touched by the refusals.
  EXPECT_EQ(server.channelInfo(1, 1).channels(0).queue_size(), kept);
  SubscribeFrameResponse first = server.subscribe(1, 1, "sub", 0);
  ASSERT_FALSE(first.frames().empty());
  EXPECT_EQ(first.frames(0).sequence(), 20 - kept + 1);
  // Taking frames frees their bytes for new ones.
  for (int poll = 0; poll < 10; ++poll) server.subscribe(1, 1, "sub", 0);
  EXPECT_TRUE(server.publish(bigPublish(1, 3, "pub", 1, 1000)).success());
}

TEST(PortTest, ASecondServerOnTheSamePortFailsWithStatusOne) {
  RelayTestServer first;
  ASSERT_TRUE(first.waitStarted()) << first.process().err();
  RelayTestServer::Options options;
  options.port = first.port();
  RelayTestServer second(options);
  EXPECT_EQ(second.process().waitExit(std::chrono::seconds(60)), 1);
  EXPECT_THAT(second.process().err(), HasSubstr("Failed to start gRPC server"));
  EXPECT_TRUE(first.join(1, "still-served", {}, {}).success());
}

}  // namespace
}  // namespace kavo::test
