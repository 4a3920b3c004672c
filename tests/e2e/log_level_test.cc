#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "client/kavo_client.h"
#include "e2e/relay_test_server.h"

namespace kavo::test {
namespace {

// A server whose statistics database cannot be created (its directory would
// sit below a plain file), which gives one warning and one error at start.
RelayTestServer::Options scriptedOptions(const TempDir& dir,
                                         const std::string& logging) {
  RelayTestServer::Options options;
  options.stats_members =
      "\"db_dir\": \"" + dir.write("plain-file", "x") + "/stats\"";
  options.extra_args = {"--enable-stats", "true"};
  options.extra_sections = "\"logging\": {" + logging + "}";
  return options;
}

// Runs the script: start, a join, a publish that succeeds and one to a
// session that does not exist. Returns standard output and error.
std::string runScript(const std::string& logging) {
  TempDir dir;
  RelayTestServer server(scriptedOptions(dir, logging));
  // The started line is information: wait for the port instead.
  KavoClient probe("127.0.0.1:" + std::to_string(server.port()));
  EXPECT_TRUE(probe.waitForConnection(std::chrono::seconds(30)))
      << server.process().err();
  EXPECT_TRUE(server.join(1401, "arm", {1}, {}).success());
  EXPECT_TRUE(server.publish(1401, 1, "arm", 1).success());
  EXPECT_FALSE(server.publish(999, 1, "arm", 2).success());
  // Printed at every level, and last: the server's console writer has
  // written every line before it once it shows.
  EXPECT_TRUE(server.process().waitForErr("Session 999 not found",
                                          std::chrono::seconds(30)));
  return server.process().out() + server.process().err();
}

TEST(LogLevelTest, EachLevelKeepsItsLinesOfAScriptedRun) {
  const std::vector<std::string> lines = {
      "=== KavoMesh Server Configuration ===",                     // 0 info
      "🚀 Starting KavoMesh gRPC server on",                        // 1 info
      "⚠️  Failed to initialize stats storage",                // 2 warning
      "Database initialization error: ",                           // 3 error
      "[🔍 JoinSession DEBUG] Added publisher 'arm'",               // 4 info
      "[🔍 PublishFrame DEBUG] Received request: session_id=1401",  // 5 info
      "[✅ PublishFrame SUCCESS] Enqueued data from 'arm'",         // 6 info
      "[❌ PublishFrame ERROR] Session 999 not found",              // 7 error
      "✅ KavoMesh gRPC server started successfully",               // 8 info
  };
  struct Case {
    std::string level;
    std::vector<bool> kept;
  };
  const Case cases[] = {
      {"INFO", {1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"info", {1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"WARN", {0, 0, 1, 1, 0, 0, 0, 1, 0}},
      {"ERROR", {0, 0, 0, 1, 0, 0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    const std::string output = runScript("\"level\": \"" + c.level + "\"");
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(output.find(lines[i]) != std::string::npos, c.kept[i])
          << lines[i] << "\n"
          << output;
    }
  }
}

TEST(LogLevelTest, TimestampsStartEveryLineOnceTheConfigurationIsRead) {
  const std::string output = runScript("\"timestamps\": true");
  for (const char* line : {"=== KavoMesh Server Configuration ===",
                           "🚀 Starting KavoMesh gRPC server on",
                           "[✅ PublishFrame SUCCESS] Enqueued",
                           "[❌ PublishFrame ERROR] Session 999 not found"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(std::regex_search(
        output,
        std::regex(
            "(^|\n)\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z " +
            std::regex_replace(line, std::regex(R"([\[\]().])"), R"(\$&)"))))
        << output;
  }
  // Loading the file comes before the setting is known.
  EXPECT_TRUE(std::regex_search(
      output, std::regex("(^|\n)Config loaded successfully from: ")))
      << output;
}

TEST(LogLevelTest, AnUnknownLevelStopsTheServer) {
  TempDir dir;
  RelayTestServer server(scriptedOptions(dir, "\"level\": \"LOUD\""));
  EXPECT_EQ(server.process().waitExit(std::chrono::seconds(30)), 1);
  EXPECT_NE(server.process().err().find(
                "Invalid log level: LOUD (must be INFO, WARN or ERROR)\n"
                "Configuration validation failed"),
            std::string::npos)
      << server.process().err();
}

}  // namespace
}  // namespace kavo::test
