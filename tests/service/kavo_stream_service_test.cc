/*
 * Runs the stream service end to end: client stubs open publish and subscribe streams against an
 * in-process gRPC server on loopback. The fixture joins its clients directly through the relay's
 * core, so the tests' own network traffic is streams alone. Each test acts as a client through
 * stub_ and checks stream answers, final statuses or the service's own counts. Start and stop have
 * a fixed order: the service joins the builder before the server is built and starts after it, and
 * streams are ended before the server shuts down.
 */
#include "service/kavo_stream_service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "kavomesh_stream.grpc.pb.h"
#include "relay/relay.h"
#include "service/health_service.h"
#include "support/wire_views.h"

namespace kavo {
namespace {

constexpr auto kGenerous = std::chrono::seconds(30);

// The stream service in a gRPC server of its own on a free loopback port,
// over a session 1 with publisher "pub" and subscribers "sub-0".."sub-9"
// on channel 1.
class KavoStreamServiceTest : public ::testing::Test {
 protected:
  KavoStreamServiceTest() {
    JoinSessionResponse joined;
    JoinSessionRequest join;
    join.set_session_id(1);
    join.set_client_name("pub");
    join.add_publish_channels()->set_channel_id(1);
    core_.joinSession(join, &joined);
    for (int i = 0; i < 10; ++i) {
      JoinSessionRequest sub;
      sub.set_session_id(1);
      sub.set_client_name("sub-" + std::to_string(i));
      sub.add_subscribe_channels()->set_channel_id(1);
      core_.joinSession(sub, &joined);
    }
    grpc::ServerBuilder builder;
    // BuildAndStart() stores the port the system picked for ":0" here, so the client channel can
    // only be created after that call.
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &port);
    // As in the server, a synchronous service's threads poll the network
    // for every call, the streams' included.
    builder.RegisterService(&health_);
    service_.addTo(builder);
    server_ = builder.BuildAndStart();
    service_.start();
    stub_ = KavoStream::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                            grpc::InsecureChannelCredentials()));
  }
  ~KavoStreamServiceTest() override {
    // A test may already have called shutDown() itself, which leaves server_ null; this check
    // avoids going through a null pointer a second time.
    if (server_) shutDown();
    // Ends the capture begun in capturedRelay(). Googletest allows one stdout capture at a time,
    // so the next fixture could not start its own while this one was open.
    testing::internal::GetCapturedStdout();
  }

  void shutDown() {
    // Open streams would otherwise keep Shutdown() waiting until its deadline, when gRPC cancels
    // whatever calls are left.
    service_.endStreams();
    server_->Shutdown(std::chrono::system_clock::now() + kGenerous);
    service_.stop();
    server_.reset();
  }

  // `reader` must be 0 to 9 to name a subscriber that the constructor has joined.
  static SubscribeFrameRequest subscription(int reader) {
    SubscribeFrameRequest request;
    request.set_session_id(1);
    request.set_channel_id(1);
    request.set_client_name("sub-" + std::to_string(reader));
    return request;
  }
  static PublishFrameRequest frame(uint64_t sequence) {
    PublishFrameRequest request;
    request.set_session_id(1);
    request.set_channel_id(1);
    request.set_client_name("pub");
    request.mutable_frame()->set_sequence(sequence);
    return request;
  }
  // Waits, with a generous deadline, until `done` holds.
  template <typename Condition>
  static bool eventually(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    // The condition is tested before the clock, so one that already holds returns without
    // sleeping.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Built with the output captured (the relay prints its mode lines); the
  // constructor's body goes on capturing.
  static std::unique_ptr<Relay> capturedRelay(const Config& config) {
    testing::internal::CaptureStdout();
    return std::make_unique<Relay>(config);
  }

  // Declaration order matters from here on: relay_ is built from config_, and core_, sessions_ and
  // service_ are initialised from relay_. Destruction runs in reverse, so the stub and the server
  // go before the service, and the service before the relay.
  Config config_;
  std::unique_ptr<Relay> relay_ = capturedRelay(config_);
  ForwarderCore& core_ = relay_->core();
  SessionManager& sessions_ = relay_->sessions();
  HealthService health_;
  KavoStreamService service_{*relay_};
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<KavoStream::Stub> stub_;
};

TEST_F(KavoStreamServiceTest, ShutdownEndsOpenStreamsWithUnavailable) {
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<SubscribeFrameResponse>>>
      readers;
  for (int i = 0; i < 3; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    readers.push_back(
        stub_->StreamFrames(contexts.back().get(), subscription(i)));
    // Blocks until the server's headers arrive, so that the stream is open on the server side
    // before the shutdown begins.
    readers.back()->WaitForInitialMetadata();
  }
  grpc::ClientContext publish_context;
  auto publishing = stub_->PublishFrames(&publish_context);
  ASSERT_TRUE(publishing->Write(frame(1)));
  PublishFrameResponse answer;
  // An answer to frame 1 shows that the publish stream is being served too, not merely opened by
  // the client.
  ASSERT_TRUE(publishing->Read(&answer));
  EXPECT_TRUE(answer.success());

  shutDown();  // returns although no client has closed anything
  for (auto& reader : readers) {
    SubscribeFrameResponse message;
    // Frame 1 may still be on its way to a reader. Reading until false consumes it, and Finish()
    // then yields the final status.
    while (reader->Read(&message)) {
    }
    grpc::Status status = reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "Server shutting down");
  }
  while (publishing->Read(&answer)) {
  }
  EXPECT_EQ(publishing->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  // A running service keeps a call waiting for the next stream of each kind; after stop() even
  // those must be gone, hence 0 and not 2.
  EXPECT_EQ(service_.callCount(), 0u);
  EXPECT_EQ(service_.streams().size(), 0u);
}

// Streams open, replace each other and go away while frames flow; the
// service ends with no stream left. Also run under ThreadSanitizer.
TEST_F(KavoStreamServiceTest, StreamsComeAndGoWhileFramesFlow) {
  std::atomic<bool> publishing{true};
  std::thread publisher([&] {
    grpc::ClientContext context;
    auto stream = stub_->PublishFrames(&context);
    // Answers are read on a second thread while this one writes. If nobody read them, flow control
    // could stall the stream in both directions.
    std::thread answers([&] {
      PublishFrameResponse answer;
      while (stream->Read(&answer)) EXPECT_TRUE(answer.success());
    });
    for (uint64_t seq = 1; publishing; ++seq) {
      if (!stream->Write(frame(seq))) break;
    }
    // Half-closes the stream so that the server can end the call. Only then does Read() return
    // false in the answers thread and the join return.
    stream->WritesDone();
    answers.join();
    EXPECT_TRUE(stream->Finish().ok());
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      for (int round = 0; round < 15; ++round) {
        // Two readers share each name, so streams also replace each other.
        grpc::ClientContext context;
        // Readers 0 and 2 subscribe as "sub-0", readers 1 and 3 as "sub-1".
        auto reader = stub_->StreamFrames(&context, subscription(r % 2));
        SubscribeFrameResponse message;
        // Takes at most three messages, or fewer if another reader's stream has replaced this one
        // and Read() returns false.
        for (int i = 0; i < 3 && reader->Read(&message); ++i) {
        }
        context.TryCancel();
        while (reader->Read(&message)) {
        }
        // The status is ignored because the stream may have ended through the cancel or through a
        // replacement.
        reader->Finish();
      }
    });
  }
  for (std::thread& t : readers) t.join();
  // Cleared only once the readers are joined, so the publisher keeps writing through all 4 * 15 =
  // 60 stream openings.
  publishing = false;
  publisher.join();
  // Only the two calls waiting for the next stream of each kind remain.
  EXPECT_TRUE(eventually([&] { return service_.callCount() == 2; }))
      << service_.callCount();
  EXPECT_EQ(service_.streams().size(), 0u);
}

}  // namespace
}  // namespace kavo

namespace kavo {
namespace {

// The metadata binds the call to session 1. Frames 1 and 2 agree with it, and frame 3 names
// session 2, which ends the whole call and not just that frame.
TEST_F(KavoStreamServiceTest, PublishStreamEndsAtAFrameOfAnotherSession) {
  grpc::ClientContext context;
  context.AddMetadata("kavo-session-id", "1");
  auto stream = stub_->PublishFrames(&context);
  ASSERT_TRUE(stream->Write(frame(1)));
  ASSERT_TRUE(stream->Write(frame(2)));
  PublishFrameRequest misrouted = frame(3);
  misrouted.set_session_id(2);
  // The results of these writes are not asserted: whether a write still succeeds depends on how
  // soon the client learns that the call has ended.
  stream->Write(misrouted);
  stream->Write(frame(4));  // never published: the call is over
  stream->WritesDone();
  std::vector<bool> answers;
  PublishFrameResponse answer;
  while (stream->Read(&answer)) answers.push_back(answer.success());
  const grpc::Status status = stream->Finish();
  // The refused frame gets no answer message of its own; the refusal arrives only as the final
  // status.
  EXPECT_EQ(answers, (std::vector<bool>{true, true}));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(),
            "kavo-session-id metadata names session '1' but the request "
            "names session 2");
  // No subscriber has read anything, so the queue holds exactly the published frames: 1 and 2, but
  // neither 3 nor 4.
  EXPECT_EQ(sessions_.lookupChannel(1, 1).channel->summary().queue_size, 2u);
}

// The metadata says 9 and the request says 1, so the stream ends before its first message and
// Finish() carries the reason.
TEST_F(KavoStreamServiceTest, FrameStreamOfAnotherSessionIsRefused) {
  grpc::ClientContext context;
  context.AddMetadata("kavo-session-id", "9");
  auto reader = stub_->StreamFrames(&context, subscription(0));
  SubscribeFrameResponse message;
  EXPECT_FALSE(reader->Read(&message));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
}

}  // namespace
}  // namespace kavo
