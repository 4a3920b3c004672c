/*
 * Runs KavoClient over loopback gRPC and checks both its answers and how it reports failures. The
 * fixture tests each get a fresh BaselineServer, join clients to session 5 and follow a frame, a
 * refusal or a join response back through the client. The transport tests point the client at a
 * port with no listener, a silent socket or a service without handlers, and check the status code
 * and wording.
 */
#include "client/kavo_client.h"

#include <arpa/inet.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/baseline_server.h"
#include "support/test_process.h"

namespace kavo {
namespace {

using google::protobuf::util::MessageDifferencer;

// A client and a subscriber joined to a fresh BaselineServer session.
class KavoClientTest : public ::testing::Test {
 protected:
  // Port 0 asks for any free port, so the address is known only after start and clients must read
  // it from server_.target().
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start("127.0.0.1", 0, &error)) << error;
  }

  // Clients made here share session 5, so those of one test meet on the same channels. A failed
  // join is recorded with EXPECT, since ASSERT needs a function returning void; the test then goes
  // on with the unjoined client.
  std::unique_ptr<KavoClient> joined(const std::string& name,
                                     std::vector<ChannelDecl> publish,
                                     std::vector<ChannelDecl> subscribe) {
    auto client = std::make_unique<KavoClient>(server_.target());
    JoinParams params;
    params.session_id = 5;
    params.client_name = name;
    params.publish_channels = std::move(publish);
    params.subscribe_channels = std::move(subscribe);
    ClientStatus status = client->join(params);
    EXPECT_TRUE(status.ok()) << status.toString();
    return client;
  }

  BaselineServer server_;
};

// Equal sequences give equal messages, so a test can rebuild the expected frame instead of keeping
// the sent one. 1.5 and -2.25 are exact in binary and survive an exact comparison; the second unit
// has an id but no payload.
DataFrame sampleFrame(uint64_t sequence) {
  DataFrame frame;
  frame.set_frame_type(FRAME_TYPE_IFRAME);
  frame.set_sequence(sequence);
  frame.set_timestamp(-12345);
  frame.set_server_timestamp(99);
  DataUnit* unit = frame.add_units();
  unit->set_object_id("arm");
  unit->set_data_type(DATA_TYPE_FORCE);
  unit->mutable_force()->set_fx(1.5);
  unit->mutable_force()->set_tz(-2.25);
  frame.add_units()->set_object_id("empty");
  return frame;
}

TEST_F(KavoClientTest, JoinTakesTheIdentityAndReportsTheSession) {
  auto viewer = joined("viewer", {}, {1});
  auto arm = std::make_unique<KavoClient>(server_.target());
  JoinParams params;
  params.session_id = 5;
  params.client_name = "arm";
  params.publish_channels = {
      1, ChannelDecl(2, CHANNEL_TYPE_FORCE, DATA_TYPE_FORCE)};
  JoinSessionResponse response;
  ASSERT_TRUE(arm->join(params, &response).ok());
  EXPECT_EQ(arm->sessionId(), 5u);
  EXPECT_EQ(arm->clientName(), "arm");
  EXPECT_EQ(response.client_count(), 2u);
  EXPECT_EQ(std::vector<uint32_t>(response.registered_channels().begin(),
                                  response.registered_channels().end()),
            (std::vector<uint32_t>{1, 2}));
}

TEST_F(KavoClientTest, PublishedFrameReachesSubscriberUnchanged) {
  auto viewer = joined("viewer", {}, {1});
  auto arm = joined("arm", {1}, {});
  PublishFrameResponse published;
  ClientStatus status = arm->publish(1, sampleFrame(17), &published);
  ASSERT_TRUE(status.ok()) << status.toString();
  EXPECT_EQ(published.sequence(), 17u);
  EXPECT_TRUE(published.has_flow_control());
  EXPECT_EQ(published.flow_control().action(), FlowControlAction::CONTINUE);

  SubscribeFrameResponse polled;
  ASSERT_TRUE(viewer->poll(1, 0, &polled).ok());
  ASSERT_EQ(polled.frames_size(), 1);
  // Equality covers the server timestamp too, so the 99 set by the sender has to come back as sent
  // and not restamped.
  EXPECT_TRUE(MessageDifferencer::Equals(polled.frames(0), sampleFrame(17)));
  // polled still holds one frame here, so a size of 0 shows both that the frame is not delivered
  // twice and that old content is gone.
  ASSERT_TRUE(viewer->poll(1, 0, &polled).ok());
  EXPECT_EQ(polled.frames_size(), 0) << "a poll clears the previous answer";
}

TEST_F(KavoClientTest, ServerRefusalsAreApplicationErrors) {
  KavoClient stranger(server_.target());
  // No client has joined session 77 on this fresh server, so the call itself gets through and the
  // refusal comes from the application.
  stranger.attach(77, "nobody");
  GetChannelInfoResponse info;
  ClientStatus status = stranger.channelInfo(0, &info);
  EXPECT_TRUE(status.isApplication());
  EXPECT_EQ(status.call(), "GetChannelInfo");
  EXPECT_EQ(status.message(), "Session not found");
  EXPECT_EQ(status.toString(),
            "GetChannelInfo refused by the server: Session not found");

  auto viewer = joined("viewer", {}, {1});
  status = viewer->publish(1, sampleFrame(1));
  EXPECT_TRUE(status.isApplication());
  EXPECT_EQ(status.message(),
            "Failed to enqueue data - publisher not registered");
  status = viewer->requestIFrame(9);
  EXPECT_EQ(status.message(), "Channel not found");
  EXPECT_TRUE(viewer->requestIFrame(1).ok());
  EXPECT_TRUE(viewer->ack(1, 40, 1).ok());
}

TEST(KavoClientTransportTest, NothingListeningIsServerUnreachable) {
  KavoClient client("127.0.0.1:" + std::to_string(test::freeLoopbackPort()));
  JoinParams params;
  params.client_name = "arm";
  JoinSessionResponse response;
  ClientStatus status = client.join(params, &response);
  EXPECT_TRUE(status.isTransport());
  EXPECT_EQ(status.code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_NE(status.toString().find("JoinSession: server unreachable "
                                   "(UNAVAILABLE: "),
            std::string::npos)
      << status.toString();
  EXPECT_EQ(client.clientName(), "") << "a failed join sets no identity";
}

TEST(KavoClientTransportTest, SilentServerHitsTheCallDeadline) {
  // A socket that accepts connections but never speaks gRPC.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // sin_port is still zero, so bind picks a free port and getsockname below reads it back in
  // network byte order.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // No accept call is needed: the kernel completes connections from the backlog, so the client
  // connects and then waits in vain for its 300 ms.
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ClientOptions options;
  options.call_timeout = std::chrono::milliseconds(300);
  KavoClient client("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)),
                    options);
  client.attach(1, "arm");
  ClientStatus status = client.requestIFrame(1);
  ::close(fd);
  EXPECT_EQ(status.code(), grpc::StatusCode::DEADLINE_EXCEEDED)
      << status.toString();
  EXPECT_NE(status.toString().find("no answer before the deadline"),
            std::string::npos);
}

TEST(KavoClientTransportTest, MissingHandlersAreUnimplemented) {
  KavoForwarder::Service bare;  // answers UNIMPLEMENTED to every call
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                           &port);
  // The builder keeps only a pointer, so the service must outlive the server; declared first, bare
  // is destroyed last.
  builder.RegisterService(&bare);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // BuildAndStart fills in the port it bound; 0 means that binding failed.
  ASSERT_NE(port, 0);
  KavoClient client("127.0.0.1:" + std::to_string(port));
  client.attach(1, "arm");
  SubscribeFrameResponse response;
  ClientStatus status = client.poll(1, 0, &response);
  EXPECT_EQ(status.code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.call(), "SubscribeFrame");
  EXPECT_NE(status.toString().find("does not implement"), std::string::npos);
  server->Shutdown();
}

}  // namespace
}  // namespace kavo
