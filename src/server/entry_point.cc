#include "server/entry_point.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/console.h"
#include "common/version.h"
#include "config/config.h"
#include "server/address_probe.h"
#include "server/command_line.h"
#include "server/configuration_stage.h"
#include "server/descriptor_limit.h"
#include "server/forwarder_server.h"

namespace kavo {
namespace {

void printSummary(const Config& config) {
  const auto& server = config.server;
  const auto& stats = config.stats;
  Console::out("\n📋 Configuration Summary:");
  Console::out("  gRPC Address: " + server.grpc_host + ":" +
               std::to_string(server.grpc_port));
  Console::out("  Worker Threads: " + std::to_string(server.num_threads));
  Console::out(std::string("  Mode: ") +
               (stats.enable_stats ? "FORWARD + STATS" : "PURE FORWARD"));
  if (stats.enable_stats) {
    Console::out("  Stats DB Dir: " + stats.db_dir);
    Console::out("  Stats Interval: " +
                 std::to_string(stats.stats_interval_seconds) + "s");
    Console::out(std::string("  Console Output: ") +
                 (stats.console_output ? "ON" : "OFF"));
  }
  Console::out("");
}

// --check-config: the configuration stage alone; 0 when it passes.
int checkConfig(const std::vector<std::string>& arguments) {
  std::vector<const char*> argv;
  for (const std::string& argument : arguments)
    argv.push_back(argument.c_str());
  Config config;
  if (!runConfigurationStage(config, static_cast<int>(argv.size()), argv.data(),
                             /*check_only=*/true)) {
    return 1;
  }
  Console::out("✅ Configuration is valid");
  return 0;
}

// Configures, builds and runs the server; returns the process status.
int serve(int argc, char** argv) {
  try {
    auto config = std::make_unique<Config>();
    if (!runConfigurationStage(*config, argc, argv)) return 1;
    printSummary(*config);
    std::string address = config->server.grpc_host + ":" +
                          std::to_string(config->server.grpc_port);
    Console::out("🚀 Starting KavoMesh gRPC server on " + address + "...");
    // Said plainly before gRPC says it in its own words; the start then
    // fails as it always has, and stops what it started.
    if (addressInUse(config->server.grpc_host, config->server.grpc_port)) {
      Console::err("❌ " + address +
                   " is already in use: another process listens there; "
                   "stop it or choose another port (--port)");
    }
    raiseDescriptorLimit();
    ForwarderServer server(std::move(address), std::move(config));
    // A server that could not start must not report success: a service
    // manager restarts it only on a failure status.
    if (!server.run()) return 1;
  } catch (const std::exception& e) {
    Console::err(std::string("❌ Error: ") + e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int runServer(int argc, char** argv) {
  if (findVersionOption(argc, argv)) {
    Console::out(std::string("kavomesh-server ") + kKavoMeshVersion);
    return 0;
  }
  std::vector<std::string> checked;
  if (findCheckConfigOption(argc, argv, &checked)) {
    try {
      return checkConfig(checked);
    } catch (const std::exception& e) {
      Console::err(std::string("❌ Error: ") + e.what());
      return 1;
    }
  }
  // For the life of the server no call waits on the console's output: its
  // lines go through the writer thread, which writes what it holds before
  // the status is returned.
  Console::startWriter();
  const int status = serve(argc, argv);
  if (!Console::stopWriter()) {
    // The output stayed blocked: the normal exit would wait on it forever
    // when it flushes standard output, so the process ends here.
    std::_Exit(status);
  }
  return status;
}

}  // namespace kavo
