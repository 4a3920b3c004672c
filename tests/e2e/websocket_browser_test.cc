// The WebSocket port's live page, loaded in headless Chromium: it joins a
// session as a subscriber over WebSocket and plots the channel's frames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "e2e/relay_test_server.h"

namespace kavo::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr char kChromium[] = "/usr/bin/chromium";

TEST(WebSocketBrowserTest, PageSubscribesAndPlotsTheChannel) {
  if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium not installed";
  const int ws_port = freeLoopbackPort();
  RelayTestServer::Options options;
  options.extra_sections = "\"websocket\": {\"host\": \"127.0.0.1\", " +
                           std::string("\"port\": ") + std::to_string(ws_port) +
                           "}";
  RelayTestServer server(options);
  ASSERT_TRUE(server.waitStarted()) << server.process().err();
  ASSERT_TRUE(server.join(80, "arm", {1}, {}).success());
  // The page's client is known to the channel before the frames come, so
  // they wait in the queue for it.
  ASSERT_TRUE(server.join(80, "page", {}, {1}).success());
  for (uint64_t seq = 1; seq <= 40; ++seq) {
    PublishFrameRequest request;
    request.set_session_id(80);
    request.set_channel_id(1);
    request.set_client_name("arm");
    DataFrame* frame = request.mutable_frame();
    frame->set_sequence(seq);
    frame->add_units()->mutable_position()->set_x(
        static_cast<double>(seq % 10 + 1));
    ASSERT_TRUE(server.publish(request).success());
  }

  ProcessOptions chromium;
  chromium.program = kChromium;
  chromium.args = {"--headless",
                   "--no-sandbox",
                   "--disable-gpu",
                   "--no-first-run",
                   "--disable-background-networking",
                   "--disable-component-update",
                   "--disable-sync",
                   "--user-data-dir=" + server.dir().file("chromium"),
                   "--virtual-time-budget=5000",
                   "--dump-dom",
                   "http://127.0.0.1:" + std::to_string(ws_port) +
                       "/kavomesh/plot?session=80&channel=1&client=page"};
  chromium.env["HOME"] = server.dir().path();
  const ProcessResult result = runProcess(chromium, 120s);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("data-state=\"subscribed\""));
  EXPECT_THAT(result.out, HasSubstr("data-frames=\"40\""));
  EXPECT_THAT(result.out, HasSubstr("data-last-sequence=\"40\""));
  EXPECT_THAT(result.out, HasSubstr("last 40 frames, from 1.000 to 10.000"));
  EXPECT_THAT(server.process().out(),
              HasSubstr("Subscription opened: session_id=80, channel_id=1, "
                        "client_name='page'"));
}

}  // namespace
}  // namespace kavo::test
