#include "relay/relay.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kavomesh_wire.pb.h"
#include "relay/frame_stream.h"
#include "support/join_request.h"
#include "support/output_capture.h"

namespace kavo {
namespace {

// A frame as a foreign encoder may write it: fields out of the schema's
// order, the sequence twice (the last one counts), a field this schema does
// not know, and a unit whose own unknown field must survive too.
std::string foreignFrame() {
  const char raw[] = {
      0x10,
      0x05,  // sequence 5
      static_cast<char>(0xa8),
      0x06,
      0x2a,  // unknown field 101 = 42
      0x52,
      0x05,  // units {
      static_cast<char>(0xf8),
      0x01,
      0x09,  //   unknown field 31 = 9
      0x10,
      0x01,  //   data_type POSITION }
      0x08,
      0x01,  // frame_type IFRAME
      0x10,
      0x09,  // sequence 9
  };
  return std::string(raw, sizeof(raw));
}

// Records the deliveries of a push subscription; every write completes at
// once.
class CollectingSink : public FrameSink {
 public:
  void startWrite(const wire::SubscribeFrameResponse& message) override {
    for (const std::string& frame : message.frames()) frames.push_back(frame);
    written = true;
  }
  void finish(const absl::Status&) override {}

  std::vector<std::string> frames;
  bool written = false;
};

class RelayTest : public ::testing::Test {
 protected:
  RelayTest() {
    test::quietly([&] {
      relay_ = std::make_unique<Relay>(config_);
      JoinSessionResponse joined;
      relay_->core().joinSession(test::joinRequest(1, "pub", {1}), &joined);
      relay_->core().joinSession(test::joinRequest(1, "poller", {}, {1}),
                                 &joined);
      relay_->core().joinSession(test::joinRequest(1, "streamer", {}, {1}),
                                 &joined);
    });
  }

  PublishFrameResponse publish(const std::string& frame) {
    wire::PublishFrameRequest request;
    request.set_session_id(1);
    request.set_channel_id(1);
    request.set_client_name("pub");
    request.set_frame(frame);
    PublishFrameResponse response;
    test::quietly([&] { relay_->core().publishFrame(request, &response); });
    return response;
  }

  Config config_;
  std::unique_ptr<Relay> relay_;
};

TEST_F(RelayTest, FramesReachSubscribersByteForByte) {
  SubscribeFrameRequest stream_request;
  stream_request.set_session_id(1);
  stream_request.set_channel_id(1);
  stream_request.set_client_name("streamer");
  CollectingSink sink;
  auto stream = std::make_shared<FrameStream>(
      relay_->core(), relay_->sessions().findChannel(1, 1), stream_request,
      sink);
  stream->start();

  const std::string frame = foreignFrame();
  const PublishFrameResponse answer = publish(frame);
  ASSERT_TRUE(answer.success()) << answer.error();
  EXPECT_EQ(answer.sequence(), 9u);

  SubscribeFrameRequest poll;
  poll.set_session_id(1);
  poll.set_channel_id(1);
  poll.set_client_name("poller");
  wire::SubscribeFrameResponse polled;
  relay_->core().subscribeFrame(poll, &polled);
  ASSERT_EQ(polled.frames_size(), 1);
  EXPECT_EQ(polled.frames(0), frame);

  ASSERT_TRUE(sink.written);
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0], frame);
  stream->end(absl::CancelledError(), "test over");

  // A client decoding the answer sees the frame and keeps the unknown
  // fields, which a re-encoding server would also have kept but reordered.
  SubscribeFrameResponse decoded;
  ASSERT_TRUE(decoded.ParseFromString(polled.SerializeAsString()));
  EXPECT_EQ(decoded.frames(0).sequence(), 9u);
  EXPECT_EQ(decoded.frames(0).frame_type(), FRAME_TYPE_IFRAME);
}

TEST_F(RelayTest, StartsAndStopsItsThreadsWithTheConfiguredMode) {
  Config config;
  config.session.enable_session_cleanup = false;
  const test::CapturedOutput output = test::captureOutput([&] {
    Relay relay(config);
    EXPECT_FALSE(relay.statsEnabled());
  });
  EXPECT_EQ(output.out,
            "⚡ Pure forward mode (no stats recording)\n"
            "⏸️  Session cleanup disabled\n");
}

}  // namespace
}  // namespace kavo
