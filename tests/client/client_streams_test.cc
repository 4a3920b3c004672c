// The client library's two streams against a scripted KavoStream server in
// this process: delivery, the ways a stream ends and how each is reported.

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/kavo_client.h"
#include "kavomesh_stream.grpc.pb.h"
#include "support/test_process.h"

namespace kavo {
namespace {

// Upper limit for a wait that normally ends at once; it decides how long a failing run takes, not
// a passing one.
constexpr auto kDeadline = std::chrono::seconds(30);

// StreamFrames sends `channel_id` messages of one frame each (sequences 1,
// 2, ...) and then ends as the client name says: "done" with OK, "refused"
// with NOT_FOUND before any frame, "replaced" with ABORTED, "hold" not at
// all until the client cancels. PublishFrames answers every frame, refusing
// those of "viewer"; "flaky" breaks the stream after two answers.
class ScriptedStreamService final : public KavoStream::Service {
 public:
  grpc::Status StreamFrames(
      grpc::ServerContext* context, const SubscribeFrameRequest* request,
      grpc::ServerWriter<SubscribeFrameResponse>* writer) override {
    const std::string& name = request->client_name();
    // Comes before the loop, so a refused subscription ends without a frame whatever count it
    // asked for.
    if (name == "refused") {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "Session not found");
    }
    for (uint32_t k = 1; k <= request->channel_id(); ++k) {
      SubscribeFrameResponse message;
      message.set_success(true);
      message.add_frames()->set_sequence(k);
      writer->Write(message);
    }
    if (name == "replaced") {
      return grpc::Status(grpc::StatusCode::ABORTED,
                          "Stream replaced by a newer stream");
    }
    if (name == "hold") {
      // Polls for the client's cancel. Without this way out the handler would never return, and
      // the server's shutdown would wait for it.
      while (!context->IsCancelled()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return grpc::Status::CANCELLED;
    }
    return grpc::Status::OK;
  }

  grpc::Status PublishFrames(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<PublishFrameResponse, PublishFrameRequest>*
          stream) override {
    PublishFrameRequest request;
    int answered = 0;
    // Read returns false once the client has finished writing or the call is gone; a client that
    // closes normally therefore gets OK after its last answer.
    while (stream->Read(&request)) {
      // Tested only after a further frame has arrived: "flaky" gets answers to frames 1 and 2, and
      // reading frame 3 ends the call with that frame unanswered.
      if (request.client_name() == "flaky" && answered == 2) {
        return grpc::Status(grpc::StatusCode::INTERNAL, "scripted failure");
      }
      PublishFrameResponse answer;
      if (request.client_name() == "viewer") {
        answer.set_error("Failed to enqueue data - publisher not registered");
      } else {
        answer.set_success(true);
        // Echoes the frame's sequence so that a test can match answers to frames; a refusal
        // carries only the error text.
        answer.set_sequence(request.frame().sequence());
      }
      stream->Write(answer);
      ++answered;
    }
    return grpc::Status::OK;
  }
};

// Hosts the scripted service on a free loopback port. A test chooses the script through the name
// it passes to client().
class ClientStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &port);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    // The port is filled in when the server binds, so 0 here means that it could not.
    ASSERT_NE(port, 0);
    target_ = "127.0.0.1:" + std::to_string(port);
  }
  // Shutdown without a deadline waits for running handlers, so a test's streams must have ended by
  // now.
  void TearDown() override { server_->Shutdown(); }

  // The server here offers no KavoForwarder service to join through, so the client is attached to
  // session 3 directly.
  KavoClient client(const std::string& name) {
    KavoClient result(target_);
    result.attach(3, name);
    return result;
  }

  ScriptedStreamService service_;
  std::unique_ptr<grpc::Server> server_;
  std::string target_;
};

DataFrame frameNumbered(uint64_t sequence) {
  DataFrame frame;
  frame.set_sequence(sequence);
  return frame;
}

// Reads each stream to its end and then asks close for the reason. NOT_FOUND and ABORTED from the
// server count as application outcomes, not transport failures, and frames sent before the end
// still arrive: "replaced" delivers 1 and 2 and then reports ABORTED.
TEST_F(ClientStreamsTest, PullSubscriptionReportsHowTheServerEndedIt) {
  struct Case {
    std::string name;
    // Passed as the channel id, which the script takes as the number of messages to send.
    // "refused" asks for 3 and gets none.
    uint32_t frames_sent;
    std::vector<uint64_t> delivered;
    ClientStatus::Kind kind;
    grpc::StatusCode code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"done",
       3,
       {1, 2, 3},
       ClientStatus::Kind::kOk,
       grpc::StatusCode::OK,
       "OK"},
      {"refused",
       3,
       {},
       ClientStatus::Kind::kApplication,
       grpc::StatusCode::NOT_FOUND,
       "StreamFrames ended by the server (NOT_FOUND): Session not found"},
      {"replaced",
       2,
       {1, 2},
       ClientStatus::Kind::kApplication,
       grpc::StatusCode::ABORTED,
       "StreamFrames ended by the server (ABORTED): Stream replaced by a "
       "newer stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KavoClient subscriber = client(c.name);
    auto subscription = subscriber.subscribe(c.frames_sent);
    std::vector<uint64_t> sequences;
    SubscribeFrameResponse message;
    while (subscription->next(&message)) {
      for (const DataFrame& frame : message.frames()) {
        sequences.push_back(frame.sequence());
      }
    }
    EXPECT_FALSE(subscription->next(&message)) << "an ended stream stays so";
    EXPECT_TRUE(subscription->ended());
    EXPECT_EQ(sequences, c.delivered);
    ClientStatus status = subscription->close();
    EXPECT_EQ(status.kind(), c.kind);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.toString(), c.text);
  }
}

// Covers the form of subscribe that pushes messages to a handler. The handler runs on a different
// thread from the test, so `seen` is shared under the mutex until the stream is closed.
TEST_F(ClientStreamsTest, HandlerReceivesFramesUntilClosed) {
  KavoClient subscriber = client("hold");
  std::mutex mutex;  // guards seen
  std::condition_variable changed;
  std::vector<uint64_t> seen;
  auto subscription =
      subscriber.subscribe(4, 0, [&](const SubscribeFrameResponse& message) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const DataFrame& frame : message.frames()) {
          seen.push_back(frame.sequence());
        }
        changed.notify_all();
      });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate looks at the count itself, so frames that arrived before the wait began are
    // not missed.
    ASSERT_TRUE(
        changed.wait_for(lock, kDeadline, [&] { return seen.size() == 4; }));
  }
  EXPECT_FALSE(subscription->waitForEnd(std::chrono::milliseconds(50)))
      << "an open stream outlives its messages";
  // The "hold" script ends only when the call is cancelled, so close has to cancel it. An end the
  // client asked for must read as OK, not as a failure.
  ClientStatus status = subscription->close();
  EXPECT_TRUE(status.ok()) << status.toString();
  EXPECT_TRUE(subscription->ended());
  // Read without the mutex, which relies on the handler no longer running once close has returned.
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(subscription->framesReceived(), 4u);
}

// The script sends one message and then holds the stream open, so the reader's second next has
// nothing to return. close must make that next return false, or the join below would hang.
TEST_F(ClientStreamsTest, CloseFromAnotherThreadEndsABlockedNext) {
  KavoClient subscriber = client("hold");
  auto subscription = subscriber.subscribe(1);
  std::atomic<int> taken{0};
  std::thread reader([&] {
    SubscribeFrameResponse message;
    while (subscription->next(&message)) ++taken;
  });
  while (taken.load() < 1) std::this_thread::yield();
  // One message has been taken by now, so the reader is inside the next call that finds nothing,
  // or about to enter it.
  ClientStatus status = subscription->close();
  reader.join();
  EXPECT_TRUE(status.ok()) << status.toString();
  EXPECT_EQ(taken.load(), 1);
}

// Three frames go out before the first answer is read, which shows that writing does not depend on
// reading. The server handles them in one loop, so the answers come back in the order 5, 6, 7.
TEST_F(ClientStreamsTest, PublishStreamAnswersEachFrameInOrder) {
  KavoClient publisher = client("arm");
  auto stream = publisher.publishStream(1);
  PublishFrameResponse answer;
  for (uint64_t sequence : {5, 6, 7}) {
    ASSERT_TRUE(stream->write(frameNumbered(sequence)));
  }
  for (uint64_t sequence : {5, 6, 7}) {
    ASSERT_TRUE(stream->read(&answer));
    EXPECT_TRUE(PublishStream::answerStatus(answer).ok());
    EXPECT_EQ(answer.sequence(), sequence);
  }
  // Answers still due when the stream closes are handed back.
  ASSERT_TRUE(stream->write(frameNumbered(8)));
  std::vector<PublishFrameResponse> unread;
  ClientStatus status = stream->close(&unread);
  EXPECT_TRUE(status.ok()) << status.toString();
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_EQ(unread[0].sequence(), 8u);
  EXPECT_FALSE(stream->write(frameNumbered(9))) << "closed for writing";
  EXPECT_FALSE(stream->read(&answer));
  // Frames 5 to 8 make four. The answer handed back through `unread` counts as received, and the
  // rejected write of 9 counts as neither written nor answered.
  EXPECT_EQ(stream->framesWritten(), 4u);
  EXPECT_EQ(stream->answersReceived(), 4u);
}

// A refusal is an answer about one frame, not the end of the stream: all 50 writes succeed and
// close returns OK although the server accepted none of the frames.
TEST_F(ClientStreamsTest, RefusedFramesAreAnsweredAndTheStreamGoesOn) {
  KavoClient viewer = client("viewer");
  std::vector<ClientStatus> outcomes;  // only the handler thread adds
  auto stream = viewer.publishStream(1, [&](const PublishFrameResponse& a) {
    outcomes.push_back(PublishStream::answerStatus(a));
  });
  for (uint64_t sequence = 1; sequence <= 50; ++sequence) {
    ASSERT_TRUE(stream->write(frameNumbered(sequence)));
  }
  // close returns after the handler has seen the last answer, so `outcomes` can be read below
  // without a lock.
  ClientStatus status = stream->close();
  EXPECT_TRUE(status.ok()) << status.toString();
  ASSERT_EQ(outcomes.size(), 50u) << "close waits for every answer";
  EXPECT_EQ(outcomes[49].toString(),
            "PublishFrames refused by the server: Failed to enqueue data - "
            "publisher not registered");
}

// The script answers two frames and breaks off with INTERNAL on reading the third. close must
// report that status with the server's message, and still hand back the two answers that came
// before the break.
TEST_F(ClientStreamsTest, BrokenPublishStreamReportsTheTransportFailure) {
  KavoClient publisher = client("flaky");
  auto stream = publisher.publishStream(1);
  for (uint64_t sequence = 1; sequence <= 3; ++sequence) {
    stream->write(frameNumbered(sequence));  // the third may already fail
  }
  std::vector<PublishFrameResponse> unread;
  ClientStatus status = stream->close(&unread);
  EXPECT_TRUE(status.isTransport());
  EXPECT_EQ(status.code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.message(), "scripted failure");
  EXPECT_EQ(unread.size(), 2u);
}

// The subscription and the publish stream are created even though nothing answers at the address;
// the failure shows only when they are used and closed.
TEST(ClientStreamsTransportTest, StreamsToNothingAreServerUnreachable) {
  KavoClient client("127.0.0.1:" + std::to_string(test::freeLoopbackPort()));
  client.attach(1, "arm");
  auto subscription = client.subscribe(1);
  SubscribeFrameResponse message;
  EXPECT_FALSE(subscription->next(&message));
  ClientStatus status = subscription->close();
  EXPECT_EQ(status.code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.call(), "StreamFrames");

  auto stream = client.publishStream(1);
  // The result is left unchecked, since a write may be accepted before the failed connection is
  // noticed; close gives the verdict.
  stream->write(frameNumbered(1));
  status = stream->close();
  EXPECT_EQ(status.code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_NE(status.toString().find("PublishFrames: server unreachable"),
            std::string::npos)
      << status.toString();
}

// gRPC answers calls to a service that is not registered with UNIMPLEMENTED. The client counts
// this as a transport failure, unlike the NOT_FOUND and ABORTED that a stream handler returns.
TEST(ClientStreamsTransportTest, ServerWithoutStreamsIsUnimplemented) {
  // Declared before the server, which keeps a pointer to it, and so destroyed after it.
  KavoForwarder::Service polling_only;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                           &port);
  builder.RegisterService(&polling_only);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  KavoClient client("127.0.0.1:" + std::to_string(port));
  client.attach(1, "viewer");
  auto subscription = client.subscribe(1);
  SubscribeFrameResponse message;
  EXPECT_FALSE(subscription->next(&message));
  ClientStatus status = subscription->close();
  EXPECT_EQ(status.code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_TRUE(status.isTransport());
  server->Shutdown();
}

}  // namespace
}  // namespace kavo
