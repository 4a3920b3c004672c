/*
 * Runs the server binary with configuration files and command lines that mostly make it stop, then
 * compares its exit status and printed lines. Many tests build a table of FailureCase rows and
 * hand them to expectFailure, which resets ./kavo_config.json in the temporary directory, runs the
 * process to its end and matches both streams line by line. The tests about KAVO_CONFIG_FILE fill
 * in ProcessOptions themselves, because run() leaves that variable unset. The chosen values are
 * mostly invalid on purpose: the value quoted in the error line shows which source won.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/process_fixture.h"

namespace kavo::test {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

// Matched as a whole line on standard output, so any change in the server's wording or in how it
// spells the path fails the rows that use it.
const char kLoadedHere[] =
    "Config loaded successfully from: ./kavo_config.json";
const char kLoadFailed[] = "Failed to load configuration";
const char kInvalid[] = "Configuration validation failed";

// Each of these ends the process with status 1 before any summary.
struct FailureCase {
  const char* name;
  std::string config;  // ./kavo_config.json; none when empty
  std::vector<std::string> args;
  // The complete expected lines in order, not a selection: one extra line fails the case, and an
  // empty list means the stream must have no lines.
  std::vector<std::string> out;
  std::vector<std::string> err;
};

class ProcessConfigTest : public ServerProcessTest {
 protected:
  void expectFailure(const FailureCase& c) {
    SCOPED_TRACE(c.name);
    // Removing comes first even when a file is written next, so that a row with an empty config
    // does not pick up the file of the row before. Removing a file that does not exist is no error
    // here.
    std::filesystem::remove(dir_.file("kavo_config.json"));
    if (!c.config.empty()) dir_.write("kavo_config.json", c.config);
    const ProcessResult result = run(c.args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(splitLines(result.out), ElementsAreArray(c.out));
    EXPECT_THAT(ownLines(result.err), ElementsAreArray(c.err));
  }
};

// --check-config FILE checks and prints the configuration and exits: 0
// when it would start, 1 with the reason when not; it never serves.
TEST_F(ProcessConfigTest, CheckConfigExitsWithTheVerdict) {
  // Only the discovered file sets num_threads to 3, so seeing that value in the dump proves that
  // --check-config without a name went through discovery and did not fall back to defaults.
  dir_.write("good.json", R"({"logging": {"level": "WARN"}})");
  dir_.write("low-port.json", R"({"server": {"grpc_port": 80}})");
  dir_.write("kavo_config.json", R"({"server": {"num_threads": 3}})");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string printed;  // on standard output or standard error
  } cases[] = {
      // The dump is printed even where the file asks for warnings only.
      {{"--check-config", "good.json"}, 0, "\"level\": \"WARN\""},
      {{"--check-config", "good.json"}, 0, "✅ Configuration is valid"},
      // Without a file, the file the server would find.
      {{"--check-config"}, 0, "\"num_threads\": 3"},
      {{"--port", "2000", "--check-config"}, 0, "\"grpc_port\": 2000"},
      {{"--check-config", "low-port.json"}, 1, "Invalid gRPC port: 80"},
      {{"--check-config", "--port", "80"},
       1,
       "Configuration validation failed"},
      {{"--check-config", "missing.json"},
       1,
       "Failed to open config file: missing.json"},
      {{"--check-config", "good.json", "--threads", "x"}, 1, "❌ Error: stoi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProcessResult result = run(c.args);
    EXPECT_EQ(result.exit_status, c.status);
    // A row does not say which stream carries its text, so both are joined for the search and
    // printed when it fails.
    EXPECT_NE((result.out + result.err).find(c.printed), std::string::npos)
        << result.out << result.err;
    // The rocket opens the line printed just before listening. Its absence shows that even the
    // rows with status 0 stopped before that point.
    EXPECT_EQ(result.out.find("🚀"), std::string::npos);
  }
}

TEST_F(ProcessConfigTest, LoadFailuresExitWithStatusOne) {
  const FailureCase cases[] = {
      {"named file missing",
       "{}",
       {"--config", "missing.json"},
       {},
       {"Failed to open config file: missing.json", kLoadFailed}},
      {"syntax error",
       "{\n  \"server\": {\"grpc_port\": 5000,}\n}",
       {},
       {},
       {"Failed to load config: [json.exception.parse_error.101] parse error "
        "at line 2, column 32: syntax error while parsing object key - "
        "unexpected '}'; expected string literal",
        kLoadFailed}},
      {"type error",
       R"({"server": {"grpc_port": "50051"}})",
       {},
       {},
       {"Failed to load config: [json.exception.type_error.302] type must be "
        "number, but is string",
        kLoadFailed}},
  };
  for (const auto& c : cases) expectFailure(c);
}

TEST_F(ProcessConfigTest, EachValidationLineExitsWithStatusOne) {
  // Rows about the file pass no port or thread options, and rows about options use "{}", so the
  // refused value has one possible source. kLoadedHere comes first in each because loading
  // succeeds and validation fails afterwards. For the database it is the parent of db_path that is
  // checked, and it is printed in quotes with inner quotes escaped: a"b appears as a\"b.
  const FailureCase cases[] = {
      {"port in file",
       R"({"server": {"grpc_port": 80}})",
       {},
       {kLoadedHere},
       {"Invalid gRPC port: 80", kInvalid}},
      {"port option",
       "{}",
       {"--port", "1023"},
       {kLoadedHere},
       {"Invalid gRPC port: 1023", kInvalid}},
      {"threads in file",
       R"({"server": {"num_threads": 0}})",
       {},
       {kLoadedHere},
       {"Invalid thread count: 0", kInvalid}},
      {"threads option",
       "{}",
       {"--threads", "300"},
       {kLoadedHere},
       {"Invalid thread count: 300", kInvalid}},
      {"cache",
       R"({"database": {"cache_size": 50}})",
       {},
       {kLoadedHere},
       {"Cache size too small: 50", kInvalid}},
      {"database directory",
       R"({"database": {"enable_persistence": true,
                        "db_path": "/nonexistent/kavo.db"}})",
       {},
       {kLoadedHere},
       {"Database directory does not exist: \"/nonexistent\"", kInvalid}},
      {"database directory from options",
       "{}",
       {"--db-path", "/nonexistent/a\"b/kavo.db", "--enable-persistence",
        "true"},
       {kLoadedHere},
       {"Database directory does not exist: \"/nonexistent/a\\\"b\"",
        kInvalid}},
  };
  for (const auto& c : cases) expectFailure(c);
}

// A port outside 0..65535 is refused as given instead of being cut down to
// 16 bits (70000 would otherwise serve on 4464).
TEST_F(ProcessConfigTest, PortsThatDoNotFitAreRefusedAsGiven) {
  // The exact number in the message is what matters. Cut to 16 bits, 65536 would be reported as 0,
  // and -1 would become 65535, which looks like an ordinary port.
  const FailureCase cases[] = {
      {"70000 in file",
       R"({"server": {"grpc_port": 70000}})",
       {},
       {kLoadedHere},
       {"Invalid gRPC port: 70000", kInvalid}},
      {"65536 in file",
       R"({"server": {"grpc_port": 65536}})",
       {},
       {kLoadedHere},
       {"Invalid gRPC port: 65536", kInvalid}},
      {"-1 in file",
       R"({"server": {"grpc_port": -1}})",
       {},
       {kLoadedHere},
       {"Invalid gRPC port: -1", kInvalid}},
      {"70000 option",
       "{}",
       {"--port", "70000"},
       {kLoadedHere},
       {"Invalid gRPC port: 70000", kInvalid}},
      {"-1 option",
       "{}",
       {"-p", "-1"},
       {kLoadedHere},
       {"Invalid gRPC port: -1", kInvalid}},
  };
  for (const auto& c : cases) expectFailure(c);
}

TEST_F(ProcessConfigTest, ExceptionsReachTheErrorGuard) {
  // Both number rows end in the same text because the standard library's stoi throws for "abc" as
  // well as for 99999999999, which exceeds a 32-bit int; 70000 fits an int and so gets as far as
  // validation. In the last row "/tmp/" fills indexes 0 to 4, which puts the bad byte at index 5.
  // The dump's heading is already out when rendering fails, so it belongs to the expected output.
  const FailureCase cases[] = {
      {"not a number",
       "{}",
       {"--threads", "abc"},
       {kLoadedHere},
       {"❌ Error: stoi"}},
      {"out of range",
       "{}",
       {"--port", "99999999999"},
       {kLoadedHere},
       {"❌ Error: stoi"}},
      // Bytes that are not UTF-8 cannot be rendered in the dump.
      {"invalid UTF-8",
       "{}",
       {"--db-path", "/tmp/\xff.db"},
       {kLoadedHere, "=== KavoMesh Server Configuration ==="},
       {"❌ Error: [json.exception.type_error.316] invalid UTF-8 byte at "
        "index 5: 0xFF"}},
  };
  for (const auto& c : cases) expectFailure(c);
}

TEST_F(ProcessConfigTest, FileSystemErrorDuringDiscoveryReachesTheGuard) {
  // The link points to itself, so following it can never reach a file and the file system reports
  // an error instead of "not found".
  std::filesystem::create_symlink("loop", dir_.file("loop"));
  // The local variable hides the member function of the same name, hence the explicit this->.
  ProcessOptions options = this->options({});
  options.env["KAVO_CONFIG_FILE"] = dir_.file("loop");
  const ProcessResult result = runProcess(options);
  EXPECT_EQ(result.exit_status, 1);
  // Neither a "loaded" line nor the "No config file found" line may appear: the error ends the run
  // during discovery.
  EXPECT_EQ(result.out, "");
  const std::vector<std::string> err = ownLines(result.err);
  ASSERT_EQ(err.size(), 1u);
  // The middle of the message depends on the standard library, so the test pins only its
  // beginning, with rfind at position 0, and the path.
  EXPECT_EQ(err[0].rfind("❌ Error: filesystem error: ", 0), 0u) << err[0];
  EXPECT_NE(err[0].find(dir_.file("loop")), std::string::npos) << err[0];
}

TEST_F(ProcessConfigTest, DiscoveryPrefersTheWorkingDirectory) {
  // Each file makes validation fail in its own way, so the error line tells
  // which one was used.
  const std::string named =
      dir_.write("etc/named.json", R"({"server": {"num_threads": 0}})");
  // An error naming 300 means the working directory file was used, 0 the file from the
  // environment. The row where neither exists needs --threads -2, since the defaults alone pass
  // validation and the server would go on to serve.
  struct Case {
    const char* name;
    bool working_directory_file;
    std::optional<std::string> environment;
    std::vector<std::string> args;
    std::vector<std::string> out;
    std::string err;
  } cases[] = {
      {"both", true, named, {}, {kLoadedHere}, "Invalid thread count: 300"},
      {"environment only",
       false,
       named,
       {},
       {"Config loaded successfully from: " + named},
       "Invalid thread count: 0"},
      {"environment names nothing",
       false,
       dir_.file("none.json"),
       {"--threads", "-2"},
       {"No config file found, using default configuration"},
       "Invalid thread count: -2"},
      {"--config without a value",
       true,
       named,
       {"--config"},
       {kLoadedHere},
       "Invalid thread count: 300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.file("kavo_config.json"));
    if (c.working_directory_file) {
      dir_.write("kavo_config.json", R"({"server": {"num_threads": 300}})");
    }
    ProcessOptions options = this->options(c.args);
    // Replaces the unset entry that options() put there, so it has to follow that call.
    options.env["KAVO_CONFIG_FILE"] = c.environment;
    const ProcessResult result = runProcess(options);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(splitLines(result.out), ElementsAreArray(c.out));
    EXPECT_THAT(ownLines(result.err), ElementsAre(c.err, kInvalid));
  }
}

TEST_F(ProcessConfigTest, OptionsApplyInOrderAroundFileOptions) {
  // Each file holds a different refused value, and no row creates ./kavo_config.json, so the error
  // line names whichever setting was applied last.
  dir_.write("a.json", R"({"server": {"grpc_port": 1000}})");
  dir_.write("zero.json", R"({"server": {"num_threads": 0}})");
  dir_.write("many.json", R"({"server": {"num_threads": 300}})");
  const std::string loaded = "Config loaded successfully from: ";
  // For "two files" the stage loads zero.json, then the walk loads zero.json and many.json, which
  // gives three lines and leaves 300 in force. In the last row the walk consumes "-c" as the value
  // of --stats-dir and loads nothing, so there is one line, from the pre-scan, and its 0 remains.
  const FailureCase cases[] = {
      // The first file named is loaded by the stage and again by the walk.
      {"file after option",
       "",
       {"--port", "1001", "--config", "a.json"},
       {loaded + "a.json", loaded + "a.json"},
       {"Invalid gRPC port: 1000", kInvalid}},
      {"option after file",
       "",
       {"--config", "a.json", "--port", "1001"},
       {loaded + "a.json", loaded + "a.json"},
       {"Invalid gRPC port: 1001", kInvalid}},
      {"two files",
       "",
       {"--config", "zero.json", "-c", "many.json"},
       {loaded + "zero.json", loaded + "zero.json", loaded + "many.json"},
       {"Invalid thread count: 300", kInvalid}},
      // The pre-scan reads "-c" where the walk takes it as a directory.
      {"file option as a value",
       "",
       {"--stats-dir", "-c", "zero.json"},
       {loaded + "zero.json"},
       {"Invalid thread count: 0", kInvalid}},
  };
  for (const auto& c : cases) expectFailure(c);
}

}  // namespace
}  // namespace kavo::test
