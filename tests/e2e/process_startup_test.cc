/*
 * Starts the server as a process of its own and checks what it prints on the way to listening and
 * how it ends. Most tests write a loopback configuration, call start(), wait for the started lines
 * and then compare parts of standard output with lists built by the helpers here. The wait has to
 * come before the comparison, because the output is still growing until then. A server that came
 * up is ended with terminate() and must report kTerminated; one that cannot listen must exit with
 * status 1 by itself.
 */
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/process_fixture.h"
#include "kavomesh.grpc.pb.h"

namespace kavo::test {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

// The default of limits.max_total_queue_bytes on this machine, divided by
// `parts` (that of limits.max_queue_bytes_per_session with 4).
std::string quarterOfMemory(int64_t parts = 1) {
  // Converting the page count first makes the multiplication 64 bits wide. With 16 GiB of memory,
  // 17179869184 / 4 gives 4294967296 for the total, and a further division by 4 gives 1073741824
  // per session.
  return std::to_string(int64_t{sysconf(_SC_PHYS_PAGES)} *
                        sysconf(_SC_PAGE_SIZE) / 4 / parts);
}

// The dump of the defaults, for a HOME of `home`.
std::vector<std::string> defaultDumpLines(const std::string& home) {
  // Sections and keys are in alphabetical order, so a new setting belongs at its sorted place
  // rather than at the end. The lines that vary between runs are the two limits derived from
  // memory and db_dir, which follows HOME.
  return {
      "{",
      "  \"database\": {",
      "    \"cache_size\": 1000,",
      "    \"cache_ttl_seconds\": 300,",
      "    \"connection_pool_size\": 20,",
      "    \"db_path\": \"\",",
      "    \"enable_persistence\": false",
      "  },",
      "  \"limits\": {",
      "    \"connection_idle_timeout_seconds\": 600,",
      "    \"list_sessions_page_size\": 100,",
      "    \"max_client_name_bytes\": 256,",
      "    \"max_clients_per_session\": 256,",
      "    \"max_message_bytes\": 4194304,",
      "    \"max_queue_bytes_per_channel\": 268435456,",
      "    \"max_queue_bytes_per_session\": " + quarterOfMemory(4) + ",",
      "    \"max_response_bytes\": 4194304,",
      "    \"max_sessions\": 10000,",
      "    \"max_tap_queue_bytes\": 8388608,",
      "    \"max_taps\": 256,",
      "    \"max_taps_per_session\": 16,",
      "    \"max_total_queue_bytes\": " + quarterOfMemory() + "",
      "  },",
      "  \"logging\": {",
      "    \"level\": \"INFO\",",
      "    \"log_file\": \"/var/log/kavo/server.log\",",
      "    \"output\": \"console\"",
      "  },",
      "  \"performance\": {",
      "    \"buffer_size\": 1000,",
      "    \"flush_interval_ms\": 1000,",
      "    \"write_batch_size\": 100",
      "  },",
      "  \"server\": {",
      "    \"grpc_host\": \"0.0.0.0\",",
      "    \"grpc_port\": 50351,",
      "    \"max_connections\": 100,",
      "    \"num_threads\": 8",
      "  },",
      "  \"stats\": {",
      "    \"console_output\": true,",
      "    \"db_dir\": \"" + home + "/.kavomesh/server/statistics\",",
      "    \"db_name\": \"kavo_stats.db\",",
      "    \"enable_stats\": false,",
      "    \"schema_version\": 1,",
      "    \"stats_interval_seconds\": 10",
      "  }",
      "}",
  };
}

// The three lines printed once the server listens on `address`.
std::vector<std::string> startedLines(const std::string& address,
                                      const std::string& mode, int threads) {
  // This mode is worded differently from the one in the summary: a server shown there as PURE
  // FORWARD can be MEMORY CACHE or PERSISTENT here. The thread line comes last, and it is the one
  // waitServing looks for.
  return {"✅ KavoMesh gRPC server started successfully on " + address,
          "   Mode: " + mode, "   Worker threads: " + std::to_string(threads)};
}

// The first started line as printed and the (up to) two lines after it.
std::vector<std::string> printedStartedLines(const std::string& out) {
  std::vector<std::string> lines = splitLines(out);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Compares just the beginning, since the address at the end of the line differs between tests.
    if (lines[i].rfind("✅ KavoMesh gRPC server started", 0) == 0) {
      // The clamp keeps the range inside the output when it stops after the first or second line;
      // the shorter result then fails the comparison instead of reading past the end.
      return {lines.begin() + i, lines.begin() + std::min(i + 3, lines.size())};
    }
  }
  return {};
}

class ProcessStartupTest : public ServerProcessTest {
 protected:
  // Spelled exactly as the server prints it for a file from writeLoopbackConfig, so the helpers
  // below can compare whole lines.
  std::string loopback() const { return "127.0.0.1:" + std::to_string(port_); }

  std::string startingLine(const std::string& address) const {
    return "🚀 Starting KavoMesh gRPC server on " + address + "...";
  }

  // The summary from its heading to the starting line.
  std::vector<std::string> summary(const std::string& out) const {
    // Ends at the starting line for the loopback address, so the result is empty for a server that
    // was given another host or port.
    return linesBetween(out,
                        "📋 Configuration Summary:", startingLine(loopback()));
  }
};

TEST_F(ProcessStartupTest, WithoutConfigurationPrintsTheDefaults) {
  auto server = start({});
  // The default address may be taken on this machine: either outcome of
  // the listen is fine, the lines before it are what this test is about.
  const bool serving = waitServing(*server);
  // Built in printing order: the discovery result, the dump between its two rulers, the summary
  // and the starting line. These come before the attempt to listen and so hold for both outcomes.
  std::vector<std::string> expected = {
      "No config file found, using default configuration",
      "=== KavoMesh Server Configuration ==="};
  const auto dump = defaultDumpLines(dir_.path());
  expected.insert(expected.end(), dump.begin(), dump.end());
  expected.insert(expected.end(),
                  {"====================================", "",
                   "📋 Configuration Summary:", "  gRPC Address: 0.0.0.0:50351",
                   "  Worker Threads: 8", "  Mode: PURE FORWARD", "",
                   startingLine("0.0.0.0:50351")});
  const std::vector<std::string> out = splitLines(server->out());
  // Has to stop the test when it fails, because the range below takes expected.size() lines from
  // the front.
  ASSERT_GE(out.size(), expected.size());
  EXPECT_THAT(
      std::vector<std::string>(out.begin(), out.begin() + expected.size()),
      ElementsAreArray(expected));
  if (serving) {
    EXPECT_THAT(
        printedStartedLines(server->out()),
        ElementsAreArray(startedLines("0.0.0.0:50351", "MEMORY CACHE", 8)));
    EXPECT_EQ(server->terminate(), kTerminated);
  } else {
    // No file shortens the cleanup interval in this run, so a failed start gets a generous time to
    // end.
    EXPECT_EQ(server->waitExit(std::chrono::seconds(60)), 1);
    EXPECT_THAT(ownLines(server->err()),
                ElementsAre("Failed to start gRPC server"));
  }
}

TEST_F(ProcessStartupTest, ServesGrpcOnTheConfiguredAddress) {
  // Persistence is switched on to show that it changes the mode of the started lines to PERSISTENT
  // while the summary still says PURE FORWARD.
  writeLoopbackConfig("\"num_threads\": 3",
                      R"("database": {"enable_persistence": true},
                         "limits": {"max_message_bytes": 8388608})");
  auto server = start({});
  ASSERT_TRUE(waitServing(*server)) << server->out() << server->err();
  EXPECT_THAT(
      summary(server->out()),
      ElementsAre("📋 Configuration Summary:", "  gRPC Address: " + loopback(),
                  "  Worker Threads: 3", "  Mode: PURE FORWARD", "",
                  startingLine(loopback())));
  EXPECT_THAT(printedStartedLines(server->out()),
              ElementsAreArray(startedLines(loopback(), "PERSISTENT", 3)));

  // With the limit raised, a frame far above gRPC's default 4 MB limit
  // reaches the service.
  auto stub = KavoForwarder::NewStub(
      grpc::CreateChannel(loopback(), grpc::InsecureChannelCredentials()));
  PublishFrameRequest request;
  // No client has joined this session, so the response itself may report a failure. What counts
  // here is the status of the call.
  request.set_session_id(1);
  // 6 MiB is 6291456 bytes: above the 4194304 that gRPC accepts by default and below the
  // configured 8388608, with room for the message around it.
  request.mutable_frame()->add_units()->mutable_custom()->set_data(
      std::string(6 * 1024 * 1024, 'x'));
  grpc::ClientContext context;
  // Without a deadline, a server that never answers would hang the test instead of failing it.
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::seconds(30));
  PublishFrameResponse response;
  const grpc::Status status = stub->PublishFrame(&context, request, &response);
  // A message over the receive limit would end in RESOURCE_EXHAUSTED, which neither alternative
  // admits.
  EXPECT_TRUE(status.ok() || status.error_code() == grpc::UNIMPLEMENTED)
      << status.error_code() << " " << status.error_message();

  // SIGTERM keeps its default action: no shutdown line, no teardown.
  EXPECT_EQ(server->terminate(), kTerminated);
  // Read after the process has ended, so a line printed while stopping would be seen too.
  EXPECT_EQ(server->out().find("🛑"), std::string::npos);
}

TEST_F(ProcessStartupTest, StatsModeSummaryHasThreeMoreLines) {
  // The file sets the details and the option below turns statistics on, so the summary shows that
  // both sources are combined. An hour between collections is far longer than the test runs.
  writeLoopbackConfig(
      "",
      R"("stats": {"stats_interval_seconds": 3600, "console_output": false})");
  auto server = start({"--enable-stats", "true"});
  ASSERT_TRUE(waitServing(*server)) << server->out() << server->err();
  EXPECT_THAT(
      summary(server->out()),
      ElementsAre("📋 Configuration Summary:", "  gRPC Address: " + loopback(),
                  "  Worker Threads: 8", "  Mode: FORWARD + STATS",
                  "  Stats DB Dir: " + statsDir(), "  Stats Interval: 3600s",
                  "  Console Output: OFF", "", startingLine(loopback())));
  EXPECT_EQ(server->terminate(), kTerminated);
}

TEST_F(ProcessStartupTest, HelpPrintsUsageAndTheServerStillStarts) {
  writeLoopbackConfig();
  // The option after --help must still take effect: the started lines checked at the end show 4
  // threads instead of the default 8.
  auto server = start({"--help", "--threads", "4"});
  ASSERT_TRUE(waitServing(*server)) << server->out() << server->err();
  const std::vector<std::string> out = splitLines(server->out());
  // Ten lines are one for the loaded file, seven of usage, a blank one and the heading of the
  // dump. Their order shows that usage is printed after loading and before the dump.
  ASSERT_GE(out.size(), 10u);
  EXPECT_THAT(
      std::vector<std::string>(out.begin(), out.begin() + 10),
      ElementsAre(
          "Config loaded successfully from: ./kavo_config.json",
          "KavoMesh Server Options:",
          "  --config FILE          Config file path",
          "  --port PORT            gRPC listening port (default: 50351)",
          "  --enable-stats         Enable stats recording (true/false)",
          "  --stats-dir PATH       Statistics database directory",
          "  --stats-interval NUM   Stats collection interval in seconds",
          "  --threads NUM          Number of worker threads", "",
          "=== KavoMesh Server Configuration ==="));
  EXPECT_THAT(printedStartedLines(server->out()),
              ElementsAreArray(startedLines(loopback(), "MEMORY CACHE", 4)));
  EXPECT_EQ(server->terminate(), kTerminated);
}

TEST_F(ProcessStartupTest, PortsThatFitAreTruncatedLikeNumbers) {
  // With port 50400 the first row writes 50400.9 and the second passes "50400abc"; both must end
  // up serving on 50400. The files are written by hand because writeLoopbackConfig would already
  // put the plain number in.
  const std::string port = std::to_string(port_);
  const std::string host = R"("grpc_host": "127.0.0.1")";
  struct Case {
    std::string config;
    std::vector<std::string> args;
  } cases[] = {
      // A float in the file and trailing text on the command line.
      {"{\"server\": {" + host + ", \"grpc_port\": " + port + ".9}}", {}},
      {"{\"server\": {" + host + "}}", {"--port", port + "abc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    dir_.write("kavo_config.json", c.config);
    auto server = start(c.args);
    ASSERT_TRUE(waitServing(*server)) << server->out() << server->err();
    EXPECT_THAT(printedStartedLines(server->out()),
                ElementsAreArray(startedLines(loopback(), "MEMORY CACHE", 8)));
    // Also needed for the next row, which listens on the same port and could not start while this
    // server holds it.
    EXPECT_EQ(server->terminate(), kTerminated);
  }
}

// Holds 127.0.0.1:port with a listening socket of its own.
class PortBlocker {
 public:
  // A constructor cannot use ASSERT_TRUE, so the outcome is kept in bound_ and the test has to
  // check it before relying on the port. If no socket could be created, bind fails on the invalid
  // descriptor and bound() is false.
  explicit PortBlocker(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Address and port are stored in network byte order, hence htonl and htons.
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bound_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::listen(fd_, 1) == 0;
  }
  ~PortBlocker() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

TEST_F(ProcessStartupTest, HostOptionChoosesTheAddress) {
  writeLoopbackConfig();
  auto server = start({"--host", "localhost"});
  ASSERT_TRUE(server->waitForOut(
      "✅ KavoMesh gRPC server started successfully on localhost:" +
          std::to_string(port_),
      std::chrono::seconds(30)))
      << server->out() << server->err();
  EXPECT_EQ(server->terminate(), kTerminated);
}

TEST_F(ProcessStartupTest, TakenPortFailsToStartWithStatusOne) {
  // Must exist before the server starts and stay alive until run() returns, since its destructor
  // gives the port back.
  PortBlocker blocker(port_);
  ASSERT_TRUE(blocker.bound());
  writeLoopbackConfig();
  const ProcessResult result = run({});
  EXPECT_EQ(result.exit_status, 1);
  // One plain line naming the address first, the failure line last.
  const std::vector<std::string> err = splitLines(result.err);
  // Two lines at least, so that the first and the last are not the same one. The stream is read
  // without filtering gRPC's log lines, which means the address line has to come before those as
  // well.
  ASSERT_GE(err.size(), 2u) << result.err;
  EXPECT_EQ(err.front(), "❌ " + loopback() +
                             " is already in use: another process listens "
                             "there; stop it or choose another port (--port)");
  EXPECT_EQ(err.back(), "Failed to start gRPC server");
  // The starting line announces the attempt, so it is printed even though listening then fails;
  // the check mark belongs to success alone.
  EXPECT_NE(result.out.find(startingLine(loopback())), std::string::npos);
  EXPECT_EQ(result.out.find("✅"), std::string::npos);
}

}  // namespace
}  // namespace kavo::test
