/*
 * Prepares the surroundings in which a test runs the server binary and takes the printed text
 * apart afterwards. Both run() and start() go through options(), so their processes see the same
 * directory and environment; run() waits for the end, while start() hands over a live process. A
 * configuration has to be written before either call, because the process looks for it while
 * starting.
 */
#include "e2e/process_fixture.h"

#include <cctype>
#include <utility>

namespace kavo::test {

// Chosen once per test object, so the written configuration, the expected addresses and repeated
// starts agree on one port.
ServerProcessTest::ServerProcessTest() : port_(freeLoopbackPort()) {}

ProcessOptions ServerProcessTest::options(std::vector<std::string> args) const {
  ProcessOptions options;
  options.args = std::move(args);
  options.cwd = dir_.path();
  options.env["HOME"] = dir_.path();
  // Without this entry, a value set in the developer's shell could lead the server to a file
  // outside the test.
  options.env["KAVO_CONFIG_FILE"] = std::nullopt;
  return options;
}

ProcessResult ServerProcessTest::run(std::vector<std::string> args) const {
  return runProcess(options(std::move(args)), std::chrono::seconds(60));
}

std::unique_ptr<TestProcess> ServerProcessTest::start(
    std::vector<std::string> args) const {
  return std::make_unique<TestProcess>(options(std::move(args)));
}

void ServerProcessTest::writeLoopbackConfig(const std::string& server_members,
                                            const std::string& sections) const {
  std::string text =
      "{\"server\": {\"grpc_host\": \"127.0.0.1\", \"grpc_port\": " +
      std::to_string(port_);
  // The comma is added here, so callers pass members without a leading or trailing one. With port
  // 4000 and "\"num_threads\": 3" the object ends in "grpc_port": 4000, "num_threads": 3}.
  if (!server_members.empty()) text += ", " + server_members;
  text += "},\n \"session\": {\"cleanup_check_interval_seconds\": 1}";
  if (!sections.empty()) text += ",\n " + sections;
  text += "}\n";
  dir_.write("kavo_config.json", text);
}

std::string ServerProcessTest::statsDir() const {
  return dir_.path() + "/.kavomesh/server/statistics";
}

namespace {

// gRPC logs as "E1215 14:03:12.711044931    9103 file.cc:1045] ...".
bool isGrpcLogLine(const std::string& line) {
  // The length check keeps the fixed positions read below, up to index 11, inside the line.
  if (line.size() < 14 ||
      std::string("DIWE").find(line[0]) == std::string::npos) {
    return false;
  }
  for (size_t i = 1; i <= 4; ++i) {
    // The cast is needed because isdigit is undefined for negative values, which bytes of UTF-8
    // text can be where char is signed.
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
  }
  return line[5] == ' ' && line[8] == ':' && line[11] == ':';
}

}  // namespace

std::vector<std::string> ownLines(const std::string& err) {
  std::vector<std::string> lines;
  for (auto& line : splitLines(err)) {
    if (!isGrpcLogLine(line)) lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> linesBetween(const std::string& text,
                                      const std::string& first,
                                      const std::string& last) {
  const std::vector<std::string> lines = splitLines(text);
  for (size_t begin = 0; begin < lines.size(); ++begin) {
    if (lines[begin] != first) continue;
    // Starting at begin itself lets a single line serve as both ends when `first` equals `last`.
    for (size_t end = begin; end < lines.size(); ++end) {
      if (lines[end] == last) {
        return {lines.begin() + begin, lines.begin() + end + 1};
      }
    }
  }
  return {};
}

bool waitServing(TestProcess& process) {
  // The text stops before the number, so it matches for any thread count.
  return process.waitForOut("   Worker threads: ", std::chrono::seconds(60));
}

}  // namespace kavo::test
