#ifndef KAVO_TESTS_TOOLS_TOOL_HARNESS_H_
#define KAVO_TESTS_TOOLS_TOOL_HARNESS_H_

#include <memory>
#include <string>
#include <vector>

#include "support/test_process.h"

namespace kavo::test {

// Runs kavomesh-cli and kavomesh-bench against a real kavomesh-server that
// it starts on a free loopback port, with its own config file and HOME in a
// temporary directory. The server's output goes to files.
class ToolHarness {
 public:
  ToolHarness();

  // Starts the server; false if it did not report a successful start.
  // After stopServer() it starts a new one on the same port.
  // `extra_sections` are further members of the config file's object
  // ("\"limits\": {...}").
  bool startServer(const std::string& extra_sections = "");
  // Ends the server with SIGTERM and waits until it has gone.
  void stopServer();
  // Waits until the server's standard output contains `text`.
  bool waitForServerOut(const std::string& text) const;
  // "127.0.0.1:port" of the started server.
  const std::string& target() const { return target_; }
  std::string serverOutput() const;
  // The started server's process id, as text for a command line.
  std::string serverPid() const;

  // Runs build/<tool> with `args` after "-S <target>", feeding `input` to
  // its standard input. Killed after 30 s.
  ProcessResult run(const std::string& tool, std::vector<std::string> args,
                    const std::string& input = "") const;
  // The same against any server address.
  ProcessResult runAgainst(const std::string& target, const std::string& tool,
                           std::vector<std::string> args,
                           const std::string& input = "") const;
  // Starts a tool without waiting for it (standard input empty).
  std::unique_ptr<TestProcess> start(const std::string& tool,
                                     std::vector<std::string> args) const;

 private:
  TempDir dir_;
  std::string target_;
  std::unique_ptr<TestProcess> server_;
};

}  // namespace kavo::test

#endif  // KAVO_TESTS_TOOLS_TOOL_HARNESS_H_
