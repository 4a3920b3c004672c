// The WebSocket port's live page, loaded in headless Chromium: it joins a
// session as a subscriber over WebSocket and plots the channel's frames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e/headless_chromium.h"
#include "e2e/relay_test_server.h"

namespace kavo::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// What the page showed after one load of `session`'s channel 1, whose 40
// frames were published before the load.
struct PageLoad {
  ProcessResult chromium;
  bool complete = false;  // every frame plotted
};

PageLoad loadPage(RelayTestServer& server, int ws_port, uint32_t session) {
  PageLoad load;
  EXPECT_TRUE(server.join(session, "arm", {1}, {}).success());
  // The page's client is known to the channel before the frames come, so
  // they wait in the queue for it.
  EXPECT_TRUE(server.join(session, "page", {}, {1}).success());
  for (uint64_t seq = 1; seq <= 40; ++seq) {
    PublishFrameRequest request;
    request.set_session_id(session);
    request.set_channel_id(1);
    request.set_client_name("arm");
    DataFrame* frame = request.mutable_frame();
    frame->set_sequence(seq);
    frame->add_units()->mutable_position()->set_x(
        static_cast<double>(seq % 10 + 1));
    EXPECT_TRUE(server.publish(request).success());
  }
  load.chromium = HeadlessChromium::run(
      server.dir(), "chromium-" + std::to_string(session), "--dump-dom",
      "http://127.0.0.1:" + std::to_string(ws_port) +
          "/kavomesh/plot?session=" + std::to_string(session) +
          "&channel=1&client=page");
  load.complete =
      load.chromium.out.find("data-frames=\"40\"") != std::string::npos;
  return load;
}

TEST(WebSocketBrowserTest, PageSubscribesAndPlotsTheChannel) {
  // The test command installs Chromium: without it the test fails rather
  // than passing unseen.
  ASSERT_TRUE(HeadlessChromium::available())
      << "chromium is not installed (scripts/install-deps.sh test)";
  const int ws_port = freeLoopbackPort();
  RelayTestServer::Options options;
  options.extra_sections = "\"websocket\": {\"host\": \"127.0.0.1\", " +
                           std::string("\"port\": ") + std::to_string(ws_port) +
                           "}";
  RelayTestServer server(options);
  ASSERT_TRUE(server.waitStarted()) << server.process().err();

  // Chromium's virtual time runs ahead of the WebSocket's messages, so a
  // slow server (a sanitizer build) may be dumped before the frames came:
  // such a load is tried again, each time in a fresh session, until the
  // deadline.
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  uint32_t session = 80;
  PageLoad load = loadPage(server, ws_port, session);
  while (!load.complete && load.chromium.exit_status == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    load = loadPage(server, ws_port, ++session);
  }
  ASSERT_EQ(load.chromium.exit_status, 0) << load.chromium.err;
  const std::string& dom = load.chromium.out;
  EXPECT_THAT(dom, HasSubstr("data-state=\"subscribed\""));
  EXPECT_THAT(dom, HasSubstr("data-frames=\"40\""));
  EXPECT_THAT(dom, HasSubstr("data-last-sequence=\"40\""));
  EXPECT_THAT(dom, HasSubstr("last 40 frames, from 1.000 to 10.000"));
  EXPECT_THAT(
      server.process().out(),
      HasSubstr("Subscription opened: session_id=" + std::to_string(session) +
                ", channel_id=1, client_name='page'"));
}

}  // namespace
}  // namespace kavo::test
