/*
 * Reads the program's arguments in separate passes. Two finders look for a single option without
 * changing anything, findCheckConfigOption() builds a rewritten copy of the arguments, and
 * parseCommandLine() applies options to a Config. The last works from left to right, so a later
 * option overwrites an earlier one that sets the same field, and arguments it does not know are
 * passed over silently.
 */
#include "server/command_line.h"

#include <string_view>
#include <vector>

#include "common/console.h"
#include "config/config_loader.h"

namespace kavo {
namespace {

bool isConfigOption(std::string_view argument) {
  return argument == "--config" || argument == "-c";
}

// Applies the option `name` with `value`. Returns false when `name` is not
// an option that takes a value.
bool applyValueOption(Config& config, std::string_view name,
                      const std::string& value) {
  if (isConfigOption(name)) {
    loadConfig(config, value);  // failures are printed; the walk goes on
  } else if (name == "--port" || name == "-p") {
    config.server.setGrpcPort(std::stoi(value));
  } else if (name == "--threads") {
    config.server.num_threads = std::stoi(value);
  } else if (name == "--stats-interval") {
    config.stats.stats_interval_seconds = std::stoi(value);
  } else if (name == "--stats-dir") {
    config.stats.db_dir = expandHome(value);
  } else if (name == "--enable-stats") {
    // Only the exact text "true" switches this on; any other value, such as "1" or "TRUE",
    // switches it off.
    config.stats.enable_stats = value == "true";
  } else if (name == "--enable-persistence") {
    config.database.enable_persistence = value == "true";
  } else if (name == "--db-path") {
    config.database.db_path = value;
  } else if (name == "--metrics-port") {
    config.metrics.port = std::stoi(value);
  } else if (name == "--host") {
    config.server.grpc_host = value;
  } else if (name == "--ws-port") {
    config.websocket.port = std::stoi(value);
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string findConfigOption(int argc, const char* const argv[]) {
  // Stops one short of the end, so argv[i + 1] exists and a trailing --config without a file is
  // ignored. The first match wins.
  for (int i = 1; i + 1 < argc; ++i) {
    if (isConfigOption(argv[i])) return argv[i + 1];
  }
  return "";
}

bool findVersionOption(int argc, const char* const argv[]) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--version") return true;
  }
  return false;
}

// Rewrites --check-config into a form parseCommandLine() understands: "--check-config a.json"
// becomes "--config a.json", and without a file the option is dropped. The copy includes argv[0],
// so it keeps the layout of argv.
bool findCheckConfigOption(int argc, const char* const argv[],
                           std::vector<std::string>* arguments) {
  bool found = false;
  arguments->assign(argv, argv + argc);
  for (size_t i = 1; i < arguments->size(); ++i) {
    if ((*arguments)[i] != "--check-config") continue;
    found = true;
    // An empty argument or one that starts with '-' is not taken as the file, so in
    // "--check-config --port 5000" the port option stays an option.
    const bool has_file = i + 1 < arguments->size() &&
                          !(*arguments)[i + 1].empty() &&
                          (*arguments)[i + 1][0] != '-';
    if (has_file) {
      (*arguments)[i] = "--config";
      ++i;
    } else {
      arguments->erase(arguments->begin() + static_cast<long>(i));
      // Erasing moves the next argument into place i; stepping back makes the loop look at it too.
      // As i is at least 1, it cannot wrap below zero.
      --i;
    }
  }
  return found;
}

void parseCommandLine(Config& config, int argc, const char* const argv[]) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      // The empty line after the usage text comes from the line's newline.
      Console::out(usageText());
    } else if (i + 1 < argc &&
               applyValueOption(config, argument, argv[i + 1])) {
      // Skips the value just used, so it is not read as an option itself. After an unknown
      // argument only one step is taken, and the argument behind it is tried as an option.
      ++i;
    }
  }
}

const std::string& usageText() {
  static const std::string text =
      "KavoMesh Server Options:\n"
      "  --config FILE          Config file path\n"
      "  --port PORT            gRPC listening port (default: 50351)\n"
      "  --enable-stats         Enable stats recording (true/false)\n"
      "  --stats-dir PATH       Statistics database directory\n"
      "  --stats-interval NUM   Stats collection interval in seconds\n"
      "  --threads NUM          Number of worker threads\n";
  return text;
}

}  // namespace kavo
