// The metrics port of the real server binary, scraped during a scripted
// load and parsed as Prometheus text.
#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "client/admin_client.h"
#include "e2e/relay_test_server.h"

namespace kavo::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// SetUpTestSuite writes this into the server's configuration and get() sends it as a bearer
// credential, so both sides stay in step through this one constant.
constexpr char kToken[] = "scrape-secret";

// A scraped page: each sample ("name{labels}") with its value. Fails the
// test on a line that is not a comment, a TYPE/HELP pair or a sample, or
// on a sample whose family was not declared first.
std::map<std::string, double> parsePage(const std::string& page) {
  std::map<std::string, double> samples;
  std::set<std::string> typed;
  std::istringstream lines(page);
  std::string line;
  while (std::getline(lines, line)) {
    // The prefix is seven characters long, so substr(7) leaves the family name and its type as two
    // words.
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream words(line.substr(7));
      std::string name, type;
      words >> name >> type;
      EXPECT_THAT((std::set<std::string>{"counter", "gauge", "histogram"}),
                  ::testing::Contains(type))
          << line;
      // The server's own families, and the process families under the
      // names Prometheus client libraries use.
      EXPECT_TRUE(name.rfind("kavo_", 0) == 0 || name.rfind("process_", 0) == 0)
          << line;
      typed.insert(name);
      continue;
    }
    if (line.rfind("# HELP ", 0) == 0) continue;
    // The value follows the last space, since label values may hold spaces themselves. This relies
    // on samples that carry no trailing timestamp.
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) {
      ADD_FAILURE() << "not a sample: " << line;
      continue;
    }
    const std::string series = line.substr(0, space);
    // Without labels find returns npos and substr keeps the whole series, so a bare name works
    // too.
    const std::string name = series.substr(0, series.find('{'));
    bool declared = typed.count(name) != 0;
    // A histogram is declared once under its base name while its samples carry suffixes:
    // kavo_grpc_call_duration_seconds_bucket counts as declared through
    // kavo_grpc_call_duration_seconds. The size test comes first because the unsigned subtraction
    // would wrap for a name shorter than the suffix.
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      const std::string s = suffix;
      if (name.size() > s.size() &&
          name.compare(name.size() - s.size(), s.size(), s) == 0) {
        declared = declared ||
                   typed.count(name.substr(0, name.size() - s.size())) != 0;
      }
    }
    EXPECT_TRUE(declared) << line;
    samples[series] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// One server process serves the whole suite, so its counters carry over from test to test. A test
// must compare against an earlier scrape or use a session id of its own.
class MetricsEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The port is picked before the launch because the command line needs it, and get() later
    // connects to the same number.
    metrics_port_ = freeLoopbackPort();
    RelayTestServer::Options options;
    options.metrics_members = "\"token\": \"" + std::string(kToken) + "\"";
    options.extra_args = {"--metrics-port", std::to_string(metrics_port_)};
    server_ = new RelayTestServer(options);
    ASSERT_TRUE(server_->waitStarted()) << server_->process().err();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A fatal failure here keeps the test body from running with a null server.
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  // Each call opens a fresh client. Passing false leaves the header out, so a token in the query
  // string is tested on its own.
  httplib::Result get(const std::string& path, bool with_token = true) {
    httplib::Client http("127.0.0.1", metrics_port_);
    http.set_read_timeout(30, 0);
    httplib::Headers headers;
    if (with_token) {
      headers.emplace("Authorization", std::string("Bearer ") + kToken);
    }
    return http.Get(path.c_str(), headers);
  }
  std::map<std::string, double> scrape() {
    httplib::Result result = get("/metrics");
    EXPECT_TRUE(result) << "no answer from the metrics port";
    // EXPECT_TRUE does not stop the function, so this return keeps the lines below from
    // dereferencing an empty result.
    if (!result) return {};
    EXPECT_EQ(result->status, 200);
    EXPECT_THAT(result->get_header_value("Content-Type"),
                HasSubstr("text/plain; version=0.0.4"));
    return parsePage(result->body);
  }

  static int metrics_port_;
  static RelayTestServer* server_;
};

int MetricsEndToEndTest::metrics_port_ = 0;
RelayTestServer* MetricsEndToEndTest::server_ = nullptr;

TEST_F(MetricsEndToEndTest, EveryPathRequiresTheToken) {
  for (const char* path : {"/metrics", "/", "/api/status"}) {
    SCOPED_TRACE(path);
    httplib::Result refused = get(path, /*with_token=*/false);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(get(std::string(path) + "?token=wrong", false)->status, 401);
    EXPECT_EQ(get(std::string(path) + "?token=" + kToken, false)->status, 200);
    EXPECT_EQ(get(path)->status, 200);
  }
}

TEST_F(MetricsEndToEndTest, ScrapedFamiliesMatchAScriptedLoad) {
  // Baseline for grown(), taken before the script adds anything to the shared server's totals.
  const std::map<std::string, double> before = scrape();
  ASSERT_TRUE(server_->join(40, "pub", {1}, {}).success());
  ASSERT_TRUE(server_->join(40, "sub", {}, {1}).success());
  for (uint64_t i = 1; i <= 7; ++i) {
    ASSERT_TRUE(server_->publish(40, 1, "pub", i).success());
  }
  ASSERT_EQ(server_->subscribe(40, 1, "sub", 3).frames_size(), 3);
  ASSERT_FALSE(server_->publish(40, 9, "pub", 1).success());  // no channel 9

  // A watch stays open while the page is scraped.
  AdminClient admin("127.0.0.1:" + std::to_string(server_->port()), 30s);
  // Set by the test thread and read by the watch callback on the other thread, hence atomic.
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    admin.watch(
        40, {}, [](const WatchedFrame&) { return true; },
        [&] { return stop.load(); });
  });
  const std::string watch_series =
      "kavo_open_streams{method=\"/kavo.KavoAdmin/WatchSession\"}";
  std::map<std::string, double> page = scrape();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // operator[] yields 0 for a series not on the page yet, so the loop keeps scraping until the
  // watch shows up or 30 s pass. The last page is the one checked below.
  while (page[watch_series] != 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    page = scrape();
  }
  // The flag must be set before the join, because the watch looks at it to know when to end.
  stop = true;
  watcher.join();

  // A labelled series may first appear after its first call, so one absent from the baseline
  // counts as 0.
  auto grown = [&](const std::string& series) {
    const auto old = before.find(series);
    return page[series] - (old == before.end() ? 0 : old->second);
  };
  const std::string publish = "method=\"/kavo.KavoForwarder/PublishFrame\"";
  EXPECT_EQ(page[watch_series], 1);
  EXPECT_EQ(grown("kavo_frames_published_total"), 7);
  EXPECT_EQ(grown("kavo_frames_delivered_total"), 3);
  // Eight calls are seven accepted publishes plus the one to channel 9. That refusal travels in
  // the response body, so gRPC still reports OK, while the published total grows by only 7.
  EXPECT_EQ(grown("kavo_grpc_calls_total{" + publish + ",code=\"OK\"}"), 8);
  EXPECT_EQ(grown("kavo_grpc_call_duration_seconds_count{" + publish + "}"), 8);
  EXPECT_EQ(grown("kavo_grpc_call_duration_seconds_bucket{" + publish +
                  ",le=\"+Inf\"}"),
            8);
  EXPECT_GE(page["kavo_sessions"], 1);
  EXPECT_GE(page["kavo_clients"], 2);
  const std::string channel = "{session=\"40\",channel=\"1\"}";
  // Only this test uses session 40, so absolute values work here: 7 published less 3 taken leaves
  // 4, which is also the backlog of the sole subscriber.
  EXPECT_EQ(page["kavo_channel_queue_frames" + channel], 4);
  EXPECT_EQ(page["kavo_channel_frames_published_total" + channel], 7);
  EXPECT_EQ(page["kavo_channel_frames_delivered_total" + channel], 3);
  EXPECT_EQ(page["kavo_channel_frames_dropped_total" + channel], 0);
  EXPECT_EQ(page["kavo_subscriber_backlog_frames{session=\"40\",channel=\"1\","
                 "client=\"sub\"}"],
            4);
  EXPECT_GT(page["kavo_process_resident_memory_bytes"], 0);
  EXPECT_GT(page["kavo_process_cpu_seconds_total"], 0);
  // count() tests presence alone; reading through operator[] would insert the missing series and
  // hide its absence.
  EXPECT_EQ(page.count("kavo_flow_control_pauses_total"), 1u);
}

}  // namespace
}  // namespace kavo::test
