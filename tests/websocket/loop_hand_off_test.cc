// The hand-off between event loops, without a network: messages sent to a
// connection's OutboundQueue from other threads are written on its own
// loop, in order, and a frame published by a connection on one loop
// reaches a subscriber on another. Runs under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavomesh_ws.pb.h"
#include "support/join_request.h"
#include "support/output_capture.h"
#include "websocket/client_message_handler.h"
#include "websocket/outbound_queue.h"

namespace kavo::test {
namespace {

using namespace std::chrono_literals;

// One event loop on its own thread.
class Loop {
 public:
  Loop() : work_(boost::asio::make_work_guard(io_)) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Loop() {
    work_.reset();
    thread_.join();
  }
  boost::asio::io_context::executor_type executor() {
    return io_.get_executor();
  }
  // Runs `f` on the loop and waits for it.
  template <typename F>
  void run(F f) {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type>
      work_;
  std::thread thread_;
};

// A socket stand-in: "writes" each message by keeping it and completing on
// the loop a moment later, or never when stalled. Touched only on its loop.
struct FakeSocket {
  explicit FakeSocket(Loop& loop_in) : loop(loop_in) {}
  OutboundQueue::WriteFunction writer() {
    return [this](const std::string& bytes, MessageOutput::Written done) {
      EXPECT_TRUE(loop.executor().running_in_this_thread());
      EXPECT_FALSE(writing) << "two writes at once";
      writing = true;
      if (stalled) return;  // the client does not read
      boost::asio::post(loop.executor(), [this, bytes, done] {
        writing = false;
        {
          std::lock_guard<std::mutex> lock(mutex);
          written.push_back(bytes);
        }
        changed.notify_all();
        done(true);
      });
    };
  }
  // Waits until `count` messages were written.
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return written.size() >= count; });
  }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(mutex);
    return written;
  }

  Loop& loop;
  bool writing = false;
  bool stalled = false;
  std::mutex mutex;  // guards written
  std::condition_variable changed;
  std::vector<std::string> written;
};

TEST(LoopHandOffTest, SendsFromManyThreadsAreWrittenOnTheLoopInOrder) {
  Loop loop;
  FakeSocket socket(loop);
  auto queue = std::make_shared<OutboundQueue>(loop.executor(), 1 << 30,
                                               socket.writer(), nullptr);
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::atomic<int> completions{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        queue->send(std::to_string(t) + ":" + std::to_string(i), [&](bool ok) {
          EXPECT_TRUE(ok);
          ++completions;
        });
      }
    });
  }
  // The loop sends too, straight into the queue.
  loop.run([&] {
    for (int i = 0; i < kEach; ++i) queue->send("L:" + std::to_string(i));
  });
  for (std::thread& sender : senders) sender.join();
  ASSERT_TRUE(socket.waitFor((kThreads + 1) * kEach));
  std::map<std::string, int> next;  // per sender, the next number expected
  for (const std::string& message : socket.messages()) {
    const std::string who = message.substr(0, message.find(':'));
    EXPECT_EQ(std::stoi(message.substr(message.find(':') + 1)), next[who]++)
        << message;
  }
  loop.run([] {});  // the last completion has run
  EXPECT_EQ(completions.load(), kThreads * kEach);
  EXPECT_EQ(queue->bufferedBytes(), 0u);
  loop.run([&] { queue->close(); });
}

TEST(LoopHandOffTest, FullBufferOverflowsOnceAndRefusesTheRest) {
  Loop loop;
  FakeSocket socket(loop);
  socket.stalled = true;
  std::atomic<int> overflows{0};
  auto queue = std::make_shared<OutboundQueue>(
      loop.executor(), 1000, socket.writer(), [&] { ++overflows; });
  std::atomic<int> refused{0};
  // The loop is held while the sender runs, so that nothing is being
  // written yet and every message counts against the limit.
  loop.run([&] {
    std::thread sender([&] {
      for (int i = 0; i < 50; ++i) {
        queue->send(std::string(100, 'x'), [&](bool ok) {
          if (!ok) ++refused;
        });
      }
    });
    sender.join();
  });
  loop.run([] {});
  EXPECT_EQ(overflows.load(), 1);
  EXPECT_EQ(refused.load(), 40);  // 10 fit in 1000 bytes
  EXPECT_LE(queue->bufferedBytes(), 1000u);
  // Closing refuses what waits; the write in flight stays with its socket.
  loop.run([&] { queue->close(); });
  loop.run([] {});
  EXPECT_EQ(refused.load(), 49);
}

TEST(LoopHandOffTest, TheMessageBeingWrittenLeavesTheLimitToWhatWaits) {
  // A delivery larger than the limit is being written to a client that
  // reads; the answers sent meanwhile still fit behind it.
  Loop loop;
  FakeSocket socket(loop);
  socket.stalled = true;
  std::atomic<int> overflows{0};
  auto queue = std::make_shared<OutboundQueue>(
      loop.executor(), 1000, socket.writer(), [&] { ++overflows; });
  loop.run([&] { queue->send(std::string(5000, 'd')); });
  queue->send(std::string(600, 'a'));
  queue->send(std::string(400, 'b'));
  loop.run([] {});
  EXPECT_EQ(overflows.load(), 0);
  EXPECT_EQ(queue->bufferedBytes(), 6000u);
  // What waits behind it is held to the limit.
  queue->send(std::string(1, 'c'));
  loop.run([] {});
  EXPECT_EQ(overflows.load(), 1);
  loop.run([&] { queue->close(); });
}

TEST(LoopHandOffTest, FramePublishedOnOneLoopReachesSubscriberOnAnother) {
  SessionManager sessions;
  ForwarderCore core(sessions, nullptr);
  StreamRegistry registry;
  WebSocketBackend backend(core, sessions, registry, Authorizer::open(),
                           [](std::string, bool) {});
  quietly([&] {
    JoinSessionResponse joined;
    core.joinSession(joinRequest(1, "pub", {1}, {}), &joined);
    core.joinSession(joinRequest(1, "sub", {}, {1}), &joined);
  });

  Loop publisher_loop;
  Loop subscriber_loop;
  FakeSocket publisher_socket(publisher_loop);
  FakeSocket subscriber_socket(subscriber_loop);
  auto publisher_queue = std::make_shared<OutboundQueue>(
      publisher_loop.executor(), 1 << 30, publisher_socket.writer(), nullptr);
  auto subscriber_queue = std::make_shared<OutboundQueue>(
      subscriber_loop.executor(), 1 << 30, subscriber_socket.writer(), nullptr);
  ClientMessageHandler publisher(backend, publisher_queue, {});
  ClientMessageHandler subscriber(backend, subscriber_queue, {});

  ws::ClientMessage subscribe;
  subscribe.set_request_id(9);
  SubscribeFrameRequest* request = subscribe.mutable_subscribe();
  request->set_session_id(1);
  request->set_channel_id(1);
  request->set_client_name("sub");
  quietly([&] {
    subscriber_loop.run(
        [&] { subscriber.handleBinary(subscribe.SerializeAsString()); });
  });

  constexpr uint64_t kFrames = 3000;
  publisher_loop.run([&] {
    ws::ClientMessage publish;
    PublishFrameRequest* frame = publish.mutable_publish();
    frame->set_session_id(1);
    frame->set_channel_id(1);
    frame->set_client_name("pub");
    for (uint64_t seq = 1; seq <= kFrames; ++seq) {
      frame->mutable_frame()->set_sequence(seq);
      publisher.handleBinary(publish.SerializeAsString());
    }
  });
  std::vector<uint64_t> sequences;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (sequences.size() < kFrames &&
         std::chrono::steady_clock::now() < deadline) {
    subscriber_socket.waitFor(1);
    sequences.clear();
    for (const std::string& bytes : subscriber_socket.messages()) {
      ws::ServerMessage message;
      ASSERT_TRUE(message.ParseFromString(bytes));
      ASSERT_EQ(message.request_id(), 9u);
      for (const DataFrame& frame : message.frames().frames()) {
        sequences.push_back(frame.sequence());
      }
    }
    if (sequences.size() < kFrames) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(sequences.size(), kFrames);
  for (uint64_t i = 0; i < kFrames; ++i) ASSERT_EQ(sequences[i], i + 1);
  // Without a request_id only the flow advice is answered: the subscriber
  // publishes nothing, so the publisher is told to pause.
  for (const std::string& bytes : publisher_socket.messages()) {
    ws::ServerMessage answer;
    ASSERT_TRUE(answer.ParseFromString(bytes));
    EXPECT_EQ(answer.publish().flow_control().action(),
              FlowControlAction::PAUSE_CYCLES);
  }

  // Ending on the subscriber's loop sends the end after the frames.
  const size_t before_end = subscriber_socket.messages().size();
  subscriber_loop.run([&] {
    subscriber.endAll(absl::UnavailableError("Server shutting down"), "stop");
  });
  ASSERT_TRUE(subscriber_socket.waitFor(before_end + 1));
  ws::ServerMessage last;
  ASSERT_TRUE(last.ParseFromString(subscriber_socket.messages().back()));
  EXPECT_EQ(last.end().code(), 14);
  subscriber_loop.run([&] { subscriber_queue->close(); });
  publisher_loop.run([&] { publisher_queue->close(); });
  subscriber_loop.run([] {});
  EXPECT_EQ(subscriber.subscriptionCount(), 0u);
  EXPECT_EQ(registry.size(), 0u);
}

}  // namespace
}  // namespace kavo::test
