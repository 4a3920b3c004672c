/*
 * Drives the server's streaming calls over real gRPC and checks them against the polls and unary
 * publishes of the same channels. Clients join a session first, then FrameReader holds one
 * receiving stream open while publishStream sends a whole list of requests over one sending
 * stream; the sequence numbers that come back show loss, repeats and disorder. Tests on the
 * fixture share one server process and its log, so each keeps to session ids of its own. The last
 * two tests start their own server, one for its cleanup settings and one because it stops the
 * server.
 */
#include <dirent.h>
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/relay_test_server.h"

namespace kavo::test {
namespace {

using ::google::protobuf::util::MessageDifferencer;
using ::testing::HasSubstr;

// Bounds a whole call from its opening, not a single read, and also the polling loops below, so a
// frame that never comes ends in a failed comparison instead of a hang.
constexpr auto kStreamDeadline = std::chrono::seconds(60);

// One StreamFrames call of a test client, open once the server has
// answered with its headers.
class FrameReader {
 public:
  // The join must come before this, as a stream for a client that does not subscribe to the
  // channel is refused. The constructor returns in that case too; the refusal then shows in
  // finish().
  FrameReader(KavoStream::Stub& stub, uint32_t session, uint32_t channel,
              const std::string& client, uint32_t max_count = 0) {
    context_.set_deadline(std::chrono::system_clock::now() + kStreamDeadline);
    SubscribeFrameRequest request;
    request.set_session_id(session);
    request.set_channel_id(channel);
    request.set_client_name(client);
    request.set_max_count(max_count);
    reader_ = stub.StreamFrames(&context_, request);
    // Headers come once the stream is registered (or with a refusal).
    reader_->WaitForInitialMetadata();
  }
  // A gRPC call has to be finished before its reader goes away. Cancelling first keeps Finish from
  // waiting on a stream the server would hold open, and finished_ prevents a second Finish after
  // finish().
  ~FrameReader() {
    if (!finished_) {
      context_.TryCancel();
      reader_->Finish();
    }
  }

  // Reads messages until `count` frames have come; returns their sequence
  // numbers (fewer if the stream ended first). Records message sizes.
  std::vector<uint64_t> read(size_t count) {
    std::vector<uint64_t> sequences;
    SubscribeFrameResponse message;
    // The size is tested before Read, because one Read too many would block or swallow a message
    // meant for the next call. Messages are taken whole, so the result can be longer than asked:
    // with count 2 and a message of three frames it holds three.
    while (sequences.size() < count && reader_->Read(&message)) {
      EXPECT_TRUE(message.success());
      EXPECT_GT(message.frames_size(), 0) << "empty stream message";
      message_sizes_.push_back(message.frames_size());
      for (const DataFrame& frame : message.frames()) {
        sequences.push_back(frame.sequence());
      }
    }
    return sequences;
  }
  // Reads until the server ends the stream, then returns its status.
  grpc::Status finish() {
    SubscribeFrameResponse message;
    // Finish gives the final status only after the incoming messages are drained. Frames still
    // arriving here are discarded and not added to message_sizes_.
    while (reader_->Read(&message)) {
    }
    finished_ = true;
    return reader_->Finish();
  }
  void cancel() { context_.TryCancel(); }
  const std::vector<int>& messageSizes() const { return message_sizes_; }

 private:
  // Declared before reader_ so that it is destroyed after it: the context must outlive the call
  // made with it.
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<SubscribeFrameResponse>> reader_;
  // Grows over all read() calls of this stream, one entry per message.
  std::vector<int> message_sizes_;
  bool finished_ = false;
};

// Both ends are included: range(4, 4) holds just 4, and a first above last gives an empty list.
std::vector<uint64_t> range(uint64_t first, uint64_t last) {
  std::vector<uint64_t> result;
  for (uint64_t seq = first; seq <= last; ++seq) result.push_back(seq);
  return result;
}

PublishFrameRequest frameRequest(uint32_t session, uint32_t channel,
                                 const std::string& client, uint64_t seq) {
  PublishFrameRequest request;
  request.set_session_id(session);
  request.set_channel_id(channel);
  request.set_client_name(client);
  request.mutable_frame()->set_sequence(seq);
  return request;
}

// Sends every request over one PublishFrames call and returns the answers
// and the final status.
std::vector<PublishFrameResponse> publishStream(
    KavoStream::Stub& stub, const std::vector<PublishFrameRequest>& requests,
    grpc::Status* status = nullptr) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kStreamDeadline);
  auto stream = stub.PublishFrames(&context);
  std::vector<PublishFrameResponse> answers;
  // Answers are read on their own thread, so that a long sequence never
  // waits on both sides' flow-control windows at once.
  std::thread reader([&] {
    // Only this thread touches the answers until the join below, so they need no lock.
    PublishFrameResponse answer;
    while (stream->Read(&answer)) answers.push_back(answer);
  });
  for (const PublishFrameRequest& request : requests) {
    // A failed Write means the call is already broken; the remaining requests are skipped and
    // Finish reports why.
    if (!stream->Write(request)) break;
  }
  // Tells the server that no more requests follow. Without it the server would keep waiting for
  // one, the reader's Read would not return false, and the join would last until the deadline.
  stream->WritesDone();
  // Comes before Finish, which must follow the last Read, and before the answers are handed back.
  reader.join();
  grpc::Status finished = stream->Finish();
  EXPECT_TRUE(finished.ok()) << finished.error_message();
  if (status != nullptr) *status = finished;
  return answers;
}

// Linux lists one directory per thread under /proc/<pid>/task, so counting entries other than "."
// and ".." counts threads. Returns -1 if the directory cannot be opened.
int threadCount(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

class StreamEndToEndTest : public SharedServerTest {};

TEST_F(StreamEndToEndTest, PollersAndStreamersEachGetEveryFrameOnceInOrder) {
  ASSERT_TRUE(server_->join(200, "pub", {1}, {}).success());
  for (const char* reader : {"poll-a", "poll-b", "stream-a", "stream-b"}) {
    ASSERT_TRUE(server_->join(200, reader, {}, {1}).success());
  }
  FrameReader stream_a(server_->streamStub(), 200, 1, "stream-a");
  // max_count bounds each message of the stream as it bounds a poll.
  FrameReader stream_b(server_->streamStub(), 200, 1, "stream-b", 3);
  constexpr uint64_t kFrames = 300;
  // Captures nothing, which works because kFrames is a constant and server_ is a static member.
  std::thread publisher([] {
    for (uint64_t seq = 1; seq <= kFrames; ++seq) {
      ASSERT_TRUE(server_->publish(200, 1, "pub", seq).success());
    }
  });
  std::vector<uint64_t> polled_a, polled_b;
  const auto deadline = std::chrono::steady_clock::now() + kStreamDeadline;
  // Polls while the publisher is still running, so the frames arrive split over many answers. If
  // the deadline ends the loop early, the lists stay short and the comparisons below fail.
  while ((polled_a.size() < kFrames || polled_b.size() < kFrames) &&
         std::chrono::steady_clock::now() < deadline) {
    const SubscribeFrameResponse a = server_->subscribe(200, 1, "poll-a");
    for (const DataFrame& f : a.frames()) polled_a.push_back(f.sequence());
    // At most 7 frames per poll means at least 43 polls for the 300 frames, so the order is
    // checked across many answer borders.
    const SubscribeFrameResponse b = server_->subscribe(200, 1, "poll-b", 7);
    EXPECT_LE(b.frames_size(), 7);
    for (const DataFrame& f : b.frames()) polled_b.push_back(f.sequence());
  }
  publisher.join();
  // The streams are read only now, after the last publish, so their frames had to wait for a slow
  // reader without being lost.
  EXPECT_EQ(stream_a.read(kFrames), range(1, kFrames));
  EXPECT_EQ(stream_b.read(kFrames), range(1, kFrames));
  for (int size : stream_b.messageSizes()) EXPECT_LE(size, 3);
  EXPECT_EQ(polled_a, range(1, kFrames));
  EXPECT_EQ(polled_b, range(1, kFrames));
  // Everything was taken by all four readers.
  EXPECT_EQ(server_->channelInfo(200, 1).channels(0).queue_size(), 0u);
}

TEST_F(StreamEndToEndTest, StreamCarriesWhatWasQueuedBeforeItOpened) {
  ASSERT_TRUE(server_->join(201, "pub", {1}, {}).success());
  // Joins as publisher and subscriber of the same channel, so that it can publish a frame that its
  // own stream must leave out.
  ASSERT_TRUE(server_->join(201, "sub", {1}, {1}).success());
  for (uint64_t seq = 1; seq <= 3; ++seq) server_->publish(201, 1, "pub", seq);
  // Its own frames are skipped, as in a poll.
  server_->publish(201, 1, "sub", 99);
  FrameReader stream(server_->streamStub(), 201, 1, "sub");
  EXPECT_EQ(stream.read(3), range(1, 3));
  server_->publish(201, 1, "pub", 4);
  // Frame 99 was queued between 3 and 4, so had it been sent to its own publisher it would show up
  // in one of these two reads.
  EXPECT_EQ(stream.read(1), range(4, 4));
}

TEST_F(StreamEndToEndTest, FramesWaitForPollersAndDropOldestAcrossKinds) {
  ASSERT_TRUE(server_->join(202, "pub", {1}, {}).success());
  ASSERT_TRUE(server_->join(202, "poller", {}, {1}).success());
  ASSERT_TRUE(server_->join(202, "streamer", {}, {1}).success());
  FrameReader stream(server_->streamStub(), 202, 1, "streamer");
  std::vector<PublishFrameRequest> requests;
  for (uint64_t seq = 1; seq <= 10005; ++seq) {
    requests.push_back(frameRequest(202, 1, "pub", seq));
  }
  std::vector<uint64_t> streamed;
  // Reads while the flood is being published, so that this subscriber keeps up and only the poller
  // falls behind. The list may be looked at only after the join.
  std::thread streamer([&] { streamed = stream.read(10005); });
  publishStream(server_->streamStub(), requests);
  streamer.join();
  // The streamer took every frame; the poller that has not polled holds
  // the queue at its capacity, which dropped the five oldest.
  EXPECT_EQ(streamed, range(1, 10005));
  EXPECT_EQ(server_->channelInfo(202, 1).channels(0).queue_size(), 10000u);
  SubscribeFrameResponse polled = server_->subscribe(202, 1, "poller");
  ASSERT_EQ(polled.frames_size(), 10000);
  // 10005 published less 10000 kept leaves out 1 to 5, so the oldest frame left is 6.
  EXPECT_EQ(polled.frames(0).sequence(), 6u);
  EXPECT_EQ(server_->channelInfo(202, 1).channels(0).queue_size(), 0u);

  // A subscriber that registers later receives the queued frames too, but
  // they do not wait for it.
  server_->publish(202, 1, "pub", 20000);
  // Joins after the publish and takes nothing, so the queue can only become empty if the frame
  // does not wait for it.
  ASSERT_TRUE(server_->join(202, "late", {}, {1}).success());
  EXPECT_EQ(server_->subscribe(202, 1, "poller").frames_size(), 1);
  // Reading the frame here makes sure the streamer has taken it before the queue size is checked.
  EXPECT_EQ(stream.read(1), range(20000, 20000));
  EXPECT_EQ(server_->channelInfo(202, 1).channels(0).queue_size(), 0u);
}

TEST_F(StreamEndToEndTest, RefusedStreamsEndWithTheirStatus) {
  ASSERT_TRUE(server_->join(203, "pub", {1}, {}).success());
  struct Case {
    uint32_t session;
    uint32_t channel;
    const char* client;
    grpc::StatusCode code;
    const char* message;
  };
  // Each case passes the checks of the ones before it: an unknown session, then a known session
  // with an unknown channel, then a known channel whose client only publishes.
  const Case cases[] = {
      {9203, 1, "pub", grpc::StatusCode::NOT_FOUND, "Session not found"},
      {203, 7, "pub", grpc::StatusCode::NOT_FOUND, "Channel not found"},
      {203, 1, "pub", grpc::StatusCode::FAILED_PRECONDITION,
       "Client 'pub' is not a subscriber of channel 1 in session 203"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    FrameReader stream(server_->streamStub(), c.session, c.channel, c.client);
    grpc::Status status = stream.finish();
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
  }
  EXPECT_TRUE(server_->process().waitForErr(
      "[❌ StreamFrames ERROR] Client 'pub' is not a subscriber of channel 1 "
      "in session 203",
      std::chrono::seconds(30)));
}

TEST_F(StreamEndToEndTest, NewerStreamReplacesTheOlderOne) {
  ASSERT_TRUE(server_->join(204, "pub", {1}, {}).success());
  ASSERT_TRUE(server_->join(204, "sub", {}, {1}).success());
  FrameReader first(server_->streamStub(), 204, 1, "sub");
  server_->publish(204, 1, "pub", 1);
  EXPECT_EQ(first.read(1), range(1, 1));

  FrameReader second(server_->streamStub(), 204, 1, "sub");
  // Waits for the older stream's end before frame 2 is published, so that frame can only go to the
  // newer one. Frame 1 must not come again there, and the first stream's log line counts exactly
  // one delivery.
  grpc::Status replaced = first.finish();
  EXPECT_EQ(replaced.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_THAT(replaced.error_message(), HasSubstr("replaced"));
  server_->publish(204, 1, "pub", 2);
  EXPECT_EQ(second.read(1), range(2, 2));
  EXPECT_TRUE(server_->process().waitForOut(
      "[📡 StreamFrames] Stream ended: session_id=204, channel_id=1, "
      "client_name='sub', frames_delivered=1 (replaced by a newer stream)",
      std::chrono::seconds(30)));
}

TEST_F(StreamEndToEndTest, PublishStreamAnswersLikeUnaryCalls) {
  // The same script runs once over unary calls in one session and once
  // over a publish stream in another of the same shape; the answers must
  // be equal, refusals and pauses included.
  struct Step {
    const char* what;
    // With offset 1 the ids become 207 and 209, which must stay unused by every test on the shared
    // server.
    uint32_t session_offset;  // added to the session id; 1: missing
    uint32_t channel;
    const char* client;
    uint64_t seq;
  };
  std::vector<Step> script = {
      {"accepted", 0, 1, "alice", 1},
      {"missing session", 1, 1, "alice", 2},
      {"missing channel", 0, 9, "alice", 3},
      {"not a publisher", 0, 1, "carol", 4},
  };
  for (uint64_t seq = 1; seq <= 5; ++seq) {
    script.push_back({"bob's window", 0, 1, "bob", seq});
  }
  // Alice's accepted frames are 1 and then 5 to 14, so the eleventh is sequence 14, the last step
  // of the script.
  for (uint64_t seq = 5; seq <= 14; ++seq) {
    // The eleventh frame in alice's window is told to pause.
    script.push_back({"alice runs ahead", 0, 1, "alice", seq});
  }
  std::vector<std::vector<PublishFrameResponse>> answers;
  // Both sessions get the same joins and the same ack before any frame, since a difference in
  // their state could change the answers.
  for (uint32_t session : {206u, 208u}) {
    ASSERT_TRUE(server_->join(session, "alice", {1}, {}).success());
    ASSERT_TRUE(server_->join(session, "bob", {1}, {}).success());
    ASSERT_TRUE(server_->join(session, "carol", {}, {1}).success());
    ASSERT_TRUE(server_->ack(session, 1, "bob", 40).success());
  }
  std::vector<PublishFrameResponse> unary;
  std::vector<PublishFrameRequest> streamed;
  for (const Step& step : script) {
    unary.push_back(server_->publish(frameRequest(
        206 + step.session_offset, step.channel, step.client, step.seq)));
    streamed.push_back(frameRequest(208 + step.session_offset, step.channel,
                                    step.client, step.seq));
  }
  std::vector<PublishFrameResponse> answered =
      publishStream(server_->streamStub(), streamed);
  // Stops the test on a mismatch, because the loop below indexes both lists by script position.
  ASSERT_EQ(answered.size(), script.size());
  bool paused = false;
  for (size_t i = 0; i < script.size(); ++i) {
    SCOPED_TRACE(std::string(script[i].what) + " #" + std::to_string(i));
    EXPECT_TRUE(MessageDifferencer::Equals(unary[i], answered[i]))
        << unary[i].ShortDebugString() << "\nvs\n"
        << answered[i].ShortDebugString();
    paused |=
        answered[i].flow_control().action() == FlowControlAction::PAUSE_CYCLES;
  }
  // Proves that the comparison covered a pause; two runs without one would be equal as well.
  EXPECT_TRUE(paused);
  // The indexes are positions in the script, so a step inserted at its start shifts them.
  EXPECT_EQ(answered[1].error(), "Session not found");
  EXPECT_EQ(answered[3].error(),
            "Failed to enqueue data - publisher not registered");
  EXPECT_TRUE(server_->process().waitForOut("[📤 PublishFrames] Stream ended",
                                            std::chrono::seconds(30)));
  // Accepted are alice's first frame, bob's 5 and alice's further 10, which makes 16; the 3
  // refused are the missing session, the missing channel and carol.
  EXPECT_THAT(server_->process().out(),
              HasSubstr("client_name='alice', frames_accepted=16, "
                        "frames_refused=3 (completed)"));
}

TEST_F(StreamEndToEndTest, OpenStreamsHoldNoThreads) {
  constexpr int kStreams = 200;
  ASSERT_TRUE(server_->join(210, "pub", {1}, {}).success());
  std::vector<std::string> names;
  for (int i = 0; i < kStreams; ++i) {
    names.push_back("sub-" + std::to_string(i));
    ASSERT_TRUE(server_->join(210, names.back(), {}, {1}).success());
  }
  // One stream first, so that the threads every server starts on its
  // first stream are counted before.
  FrameReader warm(server_->streamStub(), 210, 1, names[0]);
  const int before = threadCount(server_->process().pid());
  // Held by pointer because a FrameReader owns a ClientContext, which cannot be copied or moved.
  std::vector<std::unique_ptr<FrameReader>> streams;
  for (int i = 1; i < kStreams; ++i) {
    streams.push_back(
        std::make_unique<FrameReader>(server_->streamStub(), 210, 1, names[i]));
  }
  server_->publish(210, 1, "pub", 1);
  // A frame read from each of the 199 streams shows that they are all live when the threads are
  // counted again.
  for (auto& stream : streams) EXPECT_EQ(stream->read(1), range(1, 1));
  const int after = threadCount(server_->process().pid());
  // A thread per stream would add about 199; the margin of 4 leaves room for threads the server
  // starts for other reasons.
  EXPECT_LE(after - before, 4) << before << " -> " << after;
}

// Sessions idle out after 10 s, checked every second.
TEST(StreamIdleTest, OpenStreamKeepsItsSessionFromIdleCleanup) {
  RelayTestServer::Options options;
  options.session_members =
      "\"enable_session_cleanup\": true, \"idle_timeout_seconds\": 10, "
      "\"cleanup_check_interval_seconds\": 1";
  RelayTestServer server(options);
  ASSERT_TRUE(server.waitStarted()) << server.process().err();
  ASSERT_TRUE(server.join(1, "sub", {}, {1}).success());
  ASSERT_TRUE(server.join(2, "sub", {}, {1}).success());
  // The open stream is the one difference between the two sessions, so it alone can explain why
  // session 1 stays.
  FrameReader stream(server.streamStub(), 1, 1, "sub");
  // Session 2 goes idle and is removed; session 1 outlives it.
  const auto deadline = std::chrono::steady_clock::now() + kStreamDeadline;
  // RequestIFrame does not refresh the session it looks at.
  while (server.requestIFrame(2, 1).success() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The loop also ends at the deadline, so this tells a removed session from one that was never
  // cleaned up.
  ASSERT_FALSE(server.requestIFrame(2, 1).success());
  EXPECT_TRUE(server.requestIFrame(1, 1).success());
}

TEST(StreamShutdownTest, StreamsEndPromptlyWhenTheServerStops) {
  RelayTestServer server;
  ASSERT_TRUE(server.waitStarted()) << server.process().err();
  ASSERT_TRUE(server.join(1, "pub", {1}, {}).success());
  ASSERT_TRUE(server.join(1, "sub", {}, {1}).success());
  FrameReader stream(server.streamStub(), 1, 1, "sub");
  grpc::ClientContext context;
  auto publishing = server.streamStub().PublishFrames(&context);
  ASSERT_TRUE(publishing->Write(frameRequest(1, 1, "pub", 1)));
  // The frame went in through one stream and out through the other, so both are known to be
  // working before the server is stopped.
  EXPECT_EQ(stream.read(1), range(1, 1));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(server.process().terminate(), -1);
  // UNAVAILABLE shows that the server ended the stream; running into the call's own deadline would
  // give DEADLINE_EXCEEDED.
  EXPECT_EQ(stream.finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  PublishFrameResponse answer;
  while (publishing->Read(&answer)) {
  }
  EXPECT_EQ(publishing->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  // Measured from before the stop request, and well below the 60 seconds after which the
  // subscriber's deadline would end its stream anyway.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace kavo::test
