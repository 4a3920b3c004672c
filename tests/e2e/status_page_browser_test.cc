// The status page of the real server, loaded in headless Chromium: what it
// shows is checked against the server's own answer to ListSessions, and a
// screenshot is kept in the build tree (status_page.png).
#include <httplib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client/admin_client.h"
#include "e2e/relay_test_server.h"

namespace kavo::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr char kChromium[] = "/usr/bin/chromium";
constexpr char kToken[] = "page-token";

// Runs headless Chromium on `url` with a fresh profile; `mode` is the
// output flag (--dump-dom or --screenshot=...).
ProcessResult runChromium(const TempDir& dir, const std::string& profile,
                          const std::string& mode, const std::string& url) {
  ProcessOptions options;
  options.program = kChromium;
  options.args = {
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
      "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync",
      "--user-data-dir=" + dir.file(profile), "--window-size=1200,700",
      // Lets the page's first refreshes run before the output.
      "--virtual-time-budget=3000", mode, url};
  options.env["HOME"] = dir.path();
  return runProcess(options, 120s);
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
  ASSERT_EQ(access(kChromium, X_OK), 0)
      << kChromium << " is not installed (scripts/install-deps.sh test)";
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
      std::to_string(channel.frames_published()) + "\">";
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
