/*
 * Runs the command-line tools against one server process whose address is fixed when the harness
 * is built. Starting the server writes a config with that port and blocks until the success line
 * appears; tools then get the same address through -S. Server, config and tool input files share
 * one temporary directory.
 */
#include "tools/tool_harness.h"

#include <atomic>

namespace kavo::test {
namespace {

std::string toolPath(const std::string& tool) {
  return std::string(KAVO_BINARY_DIR) + "/" + tool;
}

}  // namespace

ToolHarness::ToolHarness()
    : target_("127.0.0.1:" + std::to_string(freeLoopbackPort())) {}

// `extra_sections` is pasted in after a comma, so it must be bare JSON members without outer
// braces. Call stopServer() before starting again: the old process is replaced only after the new
// one is created, and both use the same port.
bool ToolHarness::startServer(const std::string& extra_sections) {
  const std::string port = target_.substr(target_.find(':') + 1);
  ProcessOptions options;
  options.args = {
      "--config",
      dir_.write(
          "kavo_config.json",
          "{\"server\":{\"grpc_host\":\"127.0.0.1\",\"grpc_port\":" + port +
              "}" + (extra_sections.empty() ? "" : "," + extra_sections) +
              "}")};
  options.cwd = dir_.path();
  options.env["HOME"] = dir_.path();
  options.env["KAVO_CONFIG_FILE"] = std::nullopt;
  server_ = std::make_unique<TestProcess>(std::move(options));
  // On a timeout server_ stays set, so serverOutput() can still show why the start failed.
  return server_->waitForOut("✅ KavoMesh gRPC server started successfully on",
                             std::chrono::seconds(20));
}

void ToolHarness::stopServer() {
  if (server_) server_->terminate();
  // From here serverOutput() and serverPid() return empty strings, so read the output first.
  server_.reset();
}

bool ToolHarness::waitForServerOut(const std::string& text) const {
  return server_ && server_->waitForOut(text, std::chrono::seconds(20));
}

std::string ToolHarness::serverPid() const {
  return server_ ? std::to_string(server_->pid()) : "";
}

std::string ToolHarness::serverOutput() const {
  return server_ ? server_->out() + server_->err() : "";
}

ProcessResult ToolHarness::run(const std::string& tool,
                               std::vector<std::string> args,
                               const std::string& input) const {
  return runAgainst(target_, tool, std::move(args), input);
}

ProcessResult ToolHarness::runAgainst(const std::string& target,
                                      const std::string& tool,
                                      std::vector<std::string> args,
                                      const std::string& input) const {
  // Shared by all harnesses, so each run gets its own input file and parallel runs don't overwrite
  // one another's.
  static std::atomic<int> inputs{0};
  const std::string input_file =
      dir_.write("input-" + std::to_string(inputs++), input);
  // The shell only redirects standard input, then becomes the tool.
  ProcessOptions options;
  options.program = "/bin/sh";
  // The tool path becomes $0 and the rest "$@"; the quotes keep arguments with spaces whole.
  options.args = {"-c", "exec \"$0\" \"$@\" < \"$KAVO_TOOL_INPUT\"",
                  toolPath(tool), "-S", target};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env["KAVO_TOOL_INPUT"] = input_file;
  return runProcess(std::move(options), std::chrono::seconds(30));
}

std::unique_ptr<TestProcess> ToolHarness::start(
    const std::string& tool, std::vector<std::string> args) const {
  ProcessOptions options;
  options.program = toolPath(tool);
  options.args = {"-S", target_};
  options.args.insert(options.args.end(), args.begin(), args.end());
  return std::make_unique<TestProcess>(std::move(options));
}

}  // namespace kavo::test
