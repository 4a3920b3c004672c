// The status page of the real server, loaded in headless Chromium: what it
// shows is checked against the server's own answer to ListSessions, and a
// screenshot is kept in the build tree (status_page.png).
#include <httplib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client/admin_client.h"
#include "e2e/headless_chromium.h"
#include "e2e/relay_test_server.h"

namespace kavo::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr char kToken[] = "page-token";

ProcessResult runChromium(const TempDir& dir, const std::string& profile,
                          const std::string& mode, const std::string& url) {
  return HeadlessChromium::run(dir, profile, mode, url);
}

// Whether the first channel in the status JSON has a rate above zero.
bool hasNonZeroRate(const std::string& json) {
  const std::string key = "\"rates\":[";
  size_t at = json.find(key);
  if (at == std::string::npos) return false;
  const char* cursor = json.c_str() + at + key.size();
  while (*cursor != ']' && *cursor != '\0') {
    char* end = nullptr;
    if (std::strtod(cursor, &end) > 0) return true;
    if (end == cursor) return false;
    cursor = *end == ',' ? end + 1 : end;
  }
  return false;
}

TEST(StatusPageBrowserTest, ShowsTheServersSessionsAndChannels) {
  // The test command installs Chromium: without it the test fails rather
  // than passing unseen.
  ASSERT_TRUE(HeadlessChromium::available())
      << "chromium is not installed (scripts/install-deps.sh test)";
  const int metrics_port = freeLoopbackPort();
  RelayTestServer::Options options;
  options.metrics_members = "\"token\": \"" + std::string(kToken) + "\"";
  options.extra_args = {"--metrics-port", std::to_string(metrics_port)};
  RelayTestServer server(options);
  ASSERT_TRUE(server.waitStarted()) << server.process().err();

  ASSERT_TRUE(server.join(60, "arm", {1, 2}, {}).success());
  ASSERT_TRUE(server.join(60, "viewer", {}, {1}).success());
  ASSERT_TRUE(server.join(61, "lonely", {}, {}).success());
  for (uint64_t i = 1; i <= 12; ++i) {
    ASSERT_TRUE(server.publish(60, 1, "arm", i).success());
  }
  ASSERT_EQ(server.subscribe(60, 1, "viewer", 5).frames_size(), 5);
  // Wait until the rate history holds the burst, so the chart has a line.
  httplib::Client http("127.0.0.1", metrics_port);
  const std::string status_path = std::string("/api/status?token=") + kToken;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto result = http.Get(status_path.c_str());
    if (result && hasNonZeroRate(result->body)) break;
    std::this_thread::sleep_for(100ms);
  }

  AdminClient admin("127.0.0.1:" + std::to_string(server.port()), 30s);
  ListSessionsResponse state;
  ASSERT_TRUE(admin.listSessions(0, &state).ok());
  ASSERT_EQ(state.sessions_size(), 2);
  const ChannelState& channel = state.sessions(0).channels(0);

  const std::string url =
      "http://127.0.0.1:" + std::to_string(metrics_port) + "/?token=" + kToken;
  const ProcessResult dom =
      runChromium(server.dir(), "profile-dom", "--dump-dom", url);
  ASSERT_EQ(dom.exit_status, 0) << dom.err;
  const std::string& page = dom.out;
  EXPECT_THAT(page, HasSubstr("data-loaded=\"true\""));
  EXPECT_THAT(page, HasSubstr("data-sessions=\"2\""));
  EXPECT_THAT(page, HasSubstr("<h2>Session 60 · ready</h2>"));
  EXPECT_THAT(page, HasSubstr("Clients: arm, viewer"));
  EXPECT_THAT(page, HasSubstr("<h2>Session 61 · ready</h2>"));
  const std::string row =
      "<tr class=\"channel\" data-session=\"60\" data-channel=\"1\" "
      "data-queue=\"" +
      std::to_string(channel.queue_size()) + "\" data-published=\"" +
      std::to_string(channel.frames_published()) +
      "\" data-dropped=\"0\" data-full=\"false\">";
  EXPECT_THAT(page, HasSubstr(row));
  EXPECT_THAT(page, HasSubstr("viewer (" +
                              std::to_string(channel.subscribers(0).backlog()) +
                              " behind)"));
  EXPECT_THAT(page, HasSubstr("data-channel=\"2\" data-queue=\"0\""));
  EXPECT_THAT(page, HasSubstr("<polyline points=\""));
  EXPECT_THAT(page, ::testing::Not(HasSubstr("class=\"error\"")));

  const std::string shot = std::string(KAVO_BINARY_DIR) + "/status_page.png";
  const ProcessResult screenshot =
      runChromium(server.dir(), "profile-shot", "--screenshot=" + shot, url);
  ASSERT_EQ(screenshot.exit_status, 0) << screenshot.err;
  EXPECT_GT(readFile(shot).size(), 1000u);
}

}  // namespace
}  // namespace kavo::test

namespace kavo::test {
namespace {

// A channel with room for a few frames, a publisher that floods it and is
// told to pause, a subscriber that polled once and stopped, and one that
// streams: the page must make each of these stand out.
TEST(StatusPageBrowserTest, DropsFullQueuesAndPausesStandOut) {
  if (!HeadlessChromium::available()) GTEST_SKIP() << "chromium not installed";
  const int metrics_port = freeLoopbackPort();
  RelayTestServer::Options options;
  options.metrics_members = "\"token\": \"" + std::string(kToken) + "\"";
  options.extra_sections = R"("limits": {"max_queue_bytes_per_channel": 2000})";
  options.extra_args = {"--metrics-port", std::to_string(metrics_port)};
  RelayTestServer server(options);
  ASSERT_TRUE(server.waitStarted()) << server.process().err();

  ASSERT_TRUE(server.join(62, "arm", {1}, {}).success());
  ASSERT_TRUE(server.join(62, "arm2", {2}, {}).success());
  ASSERT_TRUE(server.join(62, "viewer", {}, {1}).success());
  ASSERT_TRUE(server.join(62, "streamer", {}, {2}).success());
  ASSERT_TRUE(server.publish(62, 1, "arm", 1).success());
  ASSERT_EQ(server.subscribe(62, 1, "viewer", 1).frames_size(), 1);
  grpc::ClientContext stream_context;
  stream_context.set_deadline(std::chrono::system_clock::now() + 120s);
  SubscribeFrameRequest stream_request;
  stream_request.set_session_id(62);
  stream_request.set_channel_id(2);
  stream_request.set_client_name("streamer");
  auto stream =
      server.streamStub().StreamFrames(&stream_context, stream_request);
  stream->WaitForInitialMetadata();
  for (uint64_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(server.publish(62, 2, "arm2", i).success());
  }
  bool paused = false;
  for (uint64_t i = 2; i <= 60; ++i) {
    const PublishFrameResponse answer = server.publish(62, 1, "arm", i);
    ASSERT_TRUE(answer.success());
    paused |= answer.flow_control().action() == FlowControlAction::PAUSE_CYCLES;
  }
  ASSERT_TRUE(paused) << "the flood was never told to pause";
  SubscribeFrameResponse pushed;
  ASSERT_TRUE(stream->Read(&pushed));

  // Wait until the rate history has the flood, so the charts have lines.
  httplib::Client http("127.0.0.1", metrics_port);
  const std::string status_path = std::string("/api/status?token=") + kToken;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto result = http.Get(status_path.c_str());
    if (result && hasNonZeroRate(result->body)) break;
    std::this_thread::sleep_for(100ms);
  }

  // The flood goes on while the browser looks, so that the arm was told
  // to pause lately however long the browser takes to start.
  std::atomic<bool> flooding{true};
  std::thread flood([&server, &flooding] {
    for (uint64_t i = 61; flooding; ++i) {
      server.publish(62, 1, "arm", i);
      std::this_thread::sleep_for(50ms);
    }
  });
  const std::string url =
      "http://127.0.0.1:" + std::to_string(metrics_port) + "/?token=" + kToken;
  const ProcessResult dom =
      runChromium(server.dir(), "profile-dom", "--dump-dom", url);
  flooding = false;
  flood.join();
  ASSERT_EQ(dom.exit_status, 0) << dom.err;
  const std::string& page = dom.out;
  EXPECT_THAT(page, HasSubstr("data-loaded=\"true\""));
  // The header counts the drops and marks them.
  EXPECT_THAT(page,
              ::testing::ContainsRegex(
                  "<span class=\"bad dropped\">[1-9][0-9]* dropped</span>"));
  EXPECT_THAT(page, ::testing::ContainsRegex("version [0-9]+\\.[0-9]+"));
  EXPECT_THAT(page, ::testing::ContainsRegex(" · up [0-9]+s · "));
  // The list of trouble is shown, naming each kind.
  EXPECT_THAT(page, HasSubstr("<div id=\"trouble\"><strong>"));
  for (const char* trouble :
       {"Session 62 channel 1: queue full", "frames dropped</li>",
        "Session 62 channel 1: viewer is ", "arm was told to pause"}) {
    EXPECT_THAT(page, HasSubstr(trouble));
  }
  // The rows themselves are marked.
  EXPECT_THAT(page,
              ::testing::ContainsRegex(
                  "data-channel=\"1\" data-queue=\"[0-9]+\" "
                  "data-published=\"[0-9]+\" data-dropped=\"[1-9][0-9]*\" "
                  "data-full=\"true\""));
  EXPECT_THAT(page, HasSubstr("class=\"num dropped bad\""));
  EXPECT_THAT(page, HasSubstr("class=\"tag bad far-behind\""));
  EXPECT_THAT(page, HasSubstr("class=\"tag warn paused\""));
  // How each client receives.
  EXPECT_THAT(page, HasSubstr("<tr class=\"client\" data-client=\"viewer\" "
                              "data-receives=\"poll\">"));
  EXPECT_THAT(page, HasSubstr("<tr class=\"client\" data-client=\"streamer\" "
                              "data-receives=\"stream\">"));
  EXPECT_THAT(page, HasSubstr("stream since "));
  // The sparkline carries its scale.
  EXPECT_THAT(page, ::testing::ContainsRegex(">[0-9.]+/s</text>"));
  EXPECT_THAT(page, HasSubstr(">now</text>"));

  const std::string shot =
      std::string(KAVO_BINARY_DIR) + "/status_page_trouble.png";
  const ProcessResult screenshot =
      runChromium(server.dir(), "profile-shot", "--screenshot=" + shot, url);
  ASSERT_EQ(screenshot.exit_status, 0) << screenshot.err;
  EXPECT_GT(readFile(shot).size(), 1000u);
  stream_context.TryCancel();
  stream->Finish();
}

}  // namespace
}  // namespace kavo::test
