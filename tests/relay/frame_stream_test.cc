/*
 * Drives FrameStream without a network: publish() puts a frame in through ForwarderCore, the
 * stream hands messages to a RecordingSink, and the test decides when each write completes.
 * completeWrite() stands for the transport's callback and may start the next write before it
 * returns. The fixture joins three clients to channel 1 of session 1, so a frame's stay in the
 * queue depends on who has read it. Streams that end with std::nullopt expect no finish on the
 * sink, as the call is already gone.
 */
#include "relay/frame_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/forwarder_core.h"
#include "relay/stream_registry.h"
#include "session/session_manager.h"
#include "support/wire_views.h"

namespace kavo {
namespace {

// Records what a FrameStream asks of its call and fails the test when the
// stream breaks the sink's rules (two writes in flight, a finish during a
// write, anything after the finish). Thread-safe.
class RecordingSink : public FrameSink {
 public:
  // The wire message carries its frames as encoded bytes; recoding it into the decoded type makes
  // the sequences readable. That needs no shared state, so it happens before the lock is taken.
  void startWrite(const wire::SubscribeFrameResponse& wire_message) override {
    const SubscribeFrameResponse message =
        test::recode<SubscribeFrameResponse>(wire_message);
    std::lock_guard<std::mutex> lock(mutex_);
    // These are EXPECTs so that a broken rule is reported and the write is still recorded, which
    // keeps the later comparisons meaningful.
    EXPECT_FALSE(in_flight_) << "second write in flight";
    EXPECT_FALSE(status_) << "write after finish";
    EXPECT_GT(message.frames_size(), 0) << "empty write";
    in_flight_ = true;
    std::vector<uint64_t> sequences;
    for (const DataFrame& frame : message.frames()) {
      sequences.push_back(frame.sequence());
    }
    writes_.push_back(sequences);
    changed_.notify_all();
  }
  void finish(const absl::Status& status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_FALSE(in_flight_) << "finish during a write";
    EXPECT_FALSE(status_) << "second finish";
    status_ = status;
  }

  // Completes the write in flight, if any; returns whether there was one.
  bool completeWrite(FrameStream& stream, bool ok = true) {
    {
      // The lock must be released before onWriteDone(), which may call startWrite() on this same
      // sink and lock the mutex again; holding it would deadlock. The flag is cleared first so
      // that this next write is not taken for a second one in flight.
      std::lock_guard<std::mutex> lock(mutex_);
      if (!in_flight_) return false;
      in_flight_ = false;
    }
    stream.onWriteDone(ok);
    return true;
  }
  std::vector<std::vector<uint64_t>> writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }
  // Flattens the writes into one list in delivery order. The lock is taken inside writes(), which
  // returns a copy, so this method must not hold it as well.
  std::vector<uint64_t> delivered() const {
    std::vector<uint64_t> all;
    for (const auto& write : writes()) {
      all.insert(all.end(), write.begin(), write.end());
    }
    return all;
  }
  bool inFlight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_flight_;
  }
  std::optional<absl::Status> status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
  }

 private:
  mutable std::mutex mutex_;  // guards the members below
  std::condition_variable changed_;
  bool in_flight_ = false;
  std::vector<std::vector<uint64_t>> writes_;
  std::optional<absl::Status> status_;
};

class FrameStreamTest : public ::testing::Test {
 protected:
  // "pub" only publishes, "other" only subscribes and "sub" does both, which lets a test check
  // that a stream skips its own client's frames. Output printed during the joins is captured and
  // dropped.
  FrameStreamTest() : core_(sessions_, nullptr) {
    testing::internal::CaptureStdout();
    JoinSessionResponse response;
    core_.joinSession(join("pub", {1}, {}), &response);
    core_.joinSession(join("sub", {1}, {1}), &response);
    core_.joinSession(join("other", {}, {1}), &response);
    testing::internal::GetCapturedStdout();
  }

  static JoinSessionRequest join(const std::string& name,
                                 std::vector<uint32_t> publish,
                                 std::vector<uint32_t> subscribe) {
    JoinSessionRequest request;
    request.set_session_id(1);
    request.set_client_name(name);
    for (uint32_t id : publish)
      request.add_publish_channels()->set_channel_id(id);
    for (uint32_t id : subscribe) {
      request.add_subscribe_channels()->set_channel_id(id);
    }
    return request;
  }
  void publish(uint64_t sequence, const std::string& client = "pub") {
    PublishFrameRequest request;
    request.set_session_id(1);
    request.set_channel_id(1);
    request.set_client_name(client);
    request.mutable_frame()->set_sequence(sequence);
    PublishFrameResponse response;
    core_.publishFrame(test::toWire(request), &response,
                       ForwarderCore::PublishLines::kRefusalsOnly);
    // A fatal failure returns from this helper only; the calling test goes on.
    ASSERT_TRUE(response.success());
  }
  // Starting the stream may write at once if frames are already queued. With the default max_count
  // of 0, one message takes whatever is waiting; a positive value caps the frames per message.
  std::shared_ptr<FrameStream> open(uint32_t max_count = 0,
                                    const std::string& client = "sub") {
    SubscribeFrameRequest request;
    request.set_session_id(1);
    request.set_channel_id(1);
    request.set_client_name(client);
    request.set_max_count(max_count);
    auto stream = std::make_shared<FrameStream>(
        core_, sessions_.findChannel(1, 1), request, sink_);
    stream->start();
    return stream;
  }
  uint64_t queueSize() { return sessions_.findChannel(1, 1)->queueSize(); }

  // The order matters: core_ is constructed from sessions_, so sessions_ must be declared first
  // and is destroyed after it.
  SessionManager sessions_;
  ForwarderCore core_;
  RecordingSink sink_;
};

using Writes = std::vector<std::vector<uint64_t>>;

TEST_F(FrameStreamTest, OneWriteInFlightAndTheNextGathersWhatQueuedMeanwhile) {
  publish(1);
  publish(2);
  auto stream = open();
  EXPECT_EQ(sink_.writes(), (Writes{{1, 2}}));  // queued before the open
  publish(3);
  publish(4);
  publish(5, "sub");                     // its own frame: skipped
  EXPECT_EQ(sink_.writes().size(), 1u);  // the first write is still out
  ASSERT_TRUE(sink_.completeWrite(*stream));
  EXPECT_EQ(sink_.writes(), (Writes{{1, 2}, {3, 4}}));
  ASSERT_TRUE(sink_.completeWrite(*stream));
  EXPECT_FALSE(sink_.inFlight());  // nothing left: no empty write
  publish(6);
  EXPECT_EQ(sink_.writes().back(), (std::vector<uint64_t>{6}));
  // Frames 1, 2, 3, 4 and 6; the skipped frame 5 is not counted.
  EXPECT_EQ(stream->framesDelivered(), 5u);
  stream->end(std::nullopt, "cancelled by client");
}

TEST_F(FrameStreamTest, MaxCountBoundsEveryMessage) {
  for (uint64_t seq = 1; seq <= 5; ++seq) publish(seq);
  auto stream = open(2);
  // Each completion starts the next write from inside the call, so the loop runs until a
  // completion leaves nothing in flight. Five frames with a limit of 2 make messages of 2, 2 and
  // 1.
  while (sink_.completeWrite(*stream)) {
  }
  EXPECT_EQ(sink_.writes(), (Writes{{1, 2}, {3, 4}, {5}}));
  stream->end(std::nullopt, "cancelled by client");
}

TEST_F(FrameStreamTest, StreamTakesFramesLikeAPoller) {
  // Frames leave the queue only when the poller has them too.
  auto stream = open();
  publish(1);
  // The stream has taken the frame, but "other" has not, so it stays queued.
  EXPECT_EQ(queueSize(), 1u);
  SubscribeFrameRequest poll;
  poll.set_session_id(1);
  poll.set_channel_id(1);
  poll.set_client_name("other");
  SubscribeFrameResponse polled = test::poll(core_, poll);
  EXPECT_EQ(polled.frames_size(), 1);
  EXPECT_EQ(queueSize(), 0u);
  stream->end(std::nullopt, "cancelled by client");
}

TEST_F(FrameStreamTest, EndingFinishesOnceNoWriteIsInFlight) {
  struct Case {
    const char* name;
    bool write_in_flight;
    std::optional<absl::Status> status;
    bool finished_at_once;
    bool finished_after_write;
  };
  const absl::Status aborted = absl::AbortedError("replaced");
  const Case cases[] = {
      {"idle, with status", false, aborted, true, true},
      {"writing, with status", true, aborted, false, true},
      {"idle, call gone", false, std::nullopt, false, false},
      {"writing, call gone", true, std::nullopt, false, false},
  };
  uint64_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh sink, because a recorded finish stays set and would make the next
    // case's writes look like writes after the finish.
    RecordingSink sink;
    SubscribeFrameRequest request;
    request.set_session_id(1);
    request.set_channel_id(1);
    request.set_client_name("sub");
    auto stream = std::make_shared<FrameStream>(
        core_, sessions_.findChannel(1, 1), request, sink);
    stream->start();
    // The second case, for example, starts with frame 2, which was published after the first
    // case's stream had ended.
    while (sink.completeWrite(*stream)) {
      // Frames an earlier case left queued.
    }
    publish(++seq);
    // publish() has just started a write. Completing it gives the idle cases; leaving it out gives
    // the writing ones.
    if (!c.write_in_flight) sink.completeWrite(*stream);
    const size_t writes = sink.writes().size();
    EXPECT_TRUE(stream->end(c.status, c.name));
    // Only the first end() counts: the second returns false and changes neither the reason nor the
    // status, which is why the code checked below is kAborted and not kCancelled.
    EXPECT_FALSE(stream->end(absl::CancelledError(), "later"));
    EXPECT_EQ(stream->endReason(), c.name);
    EXPECT_EQ(sink.status().has_value(), c.finished_at_once);
    publish(++seq);  // no longer listening: nothing is written
    // In the writing case with a status, this completion is what releases the held-back finish. In
    // the idle cases it does nothing.
    sink.completeWrite(*stream);
    EXPECT_EQ(sink.status().has_value(), c.finished_after_write);
    if (c.finished_after_write) {
      EXPECT_EQ(sink.status()->code(), absl::StatusCode::kAborted);
    }
    EXPECT_EQ(sink.writes().size(), writes);
  }
}

TEST_F(FrameStreamTest, FailedWriteEndsTheStream) {
  auto stream = open();
  publish(1);
  ASSERT_TRUE(sink_.completeWrite(*stream, false));
  publish(2);
  EXPECT_EQ(sink_.writes().size(), 1u);
  EXPECT_EQ(stream->endReason(), "write failed");
  // After a failed write the stream ends itself and does not call finish() on the sink.
  EXPECT_FALSE(sink_.status());
}

TEST_F(FrameStreamTest, RegistryKeepsOneStreamPerReader) {
  StreamRegistry registry;
  auto first = open();
  // replace() returns the stream it displaced, or null when the reader had none. No frames are
  // published here, so the three streams can share one sink without overlapping writes.
  EXPECT_EQ(registry.replace(first), nullptr);
  auto second = open();
  EXPECT_EQ(registry.replace(second), first);
  // Removal goes by the stream itself and not by its reader; otherwise the late clean-up of a
  // replaced stream would drop its successor.
  registry.remove(*first);  // already replaced: the newer one stays
  EXPECT_EQ(registry.size(), 1u);
  auto other = open(0, "other");
  EXPECT_EQ(registry.replace(other), nullptr);
  registry.remove(*second);
  EXPECT_EQ(registry.all(), (std::vector<std::shared_ptr<FrameStream>>{other}));
  for (auto* stream : {first.get(), second.get(), other.get()}) {
    stream->end(std::nullopt, "done");
  }
}

// Publishers on several threads while another thread completes the writes:
// every frame arrives once, in queue order, with never two writes in
// flight. Also run under ThreadSanitizer.
TEST_F(FrameStreamTest, ConcurrentPublishersAndWriteCompletions) {
  auto stream = open(16);
  constexpr int kPublishers = 3;
  constexpr uint64_t kFrames = 2000;
  std::atomic<int> publishing{kPublishers};
  std::thread completer([&] {
    // Both conditions are needed: a write may still be out when the last publisher finishes. Only
    // this thread completes writes, and a completion starts the next one before it returns, so no
    // publishers and no write in flight means the queue has been drained.
    while (publishing > 0 || sink_.inFlight()) {
      if (!sink_.completeWrite(*stream)) std::this_thread::yield();
    }
  });
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      // The sequence encodes the publisher: publisher 1 sends 2000 to 3999. The index p is
      // captured by value because the loop changes it while the threads run.
      for (uint64_t i = 0; i < kFrames; ++i) publish(p * kFrames + i);
      --publishing;
    });
  }
  for (std::thread& t : publishers) t.join();
  completer.join();
  std::vector<uint64_t> delivered = sink_.delivered();
  ASSERT_EQ(delivered.size(), kPublishers * kFrames);
  // Each publisher's frames arrive in its own order.
  std::vector<uint64_t> last(kPublishers, 0);
  std::vector<bool> seen(kPublishers * kFrames, false);
  for (uint64_t seq : delivered) {
    ASSERT_FALSE(seen[seq]) << "twice: " << seq;
    seen[seq] = true;
    // Sequence 4001 gives publisher 2. A publisher's first frame has no predecessor and skips the
    // comparison; frame 0 would otherwise fail against the initial 0.
    const size_t p = seq / kFrames;
    if (seq % kFrames != 0) {
      EXPECT_GT(seq, last[p]);
    }
    last[p] = seq;
  }
  stream->end(std::nullopt, "done");
}

}  // namespace
}  // namespace kavo
