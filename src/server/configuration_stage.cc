#include "server/configuration_stage.h"

#include "common/console.h"
#include "config/config_loader.h"
#include "server/command_line.h"

namespace kavo {

bool runConfigurationStage(Config& config, int argc, const char* const argv[],
                           bool check_only) {
  if (!loadConfig(config, findConfigOption(argc, argv))) {
    Console::err("Failed to load configuration");
    return false;
  }
  parseCommandLine(config, argc, argv);
  if (!validateConfig(config)) {
    Console::err("Configuration validation failed");
    return false;
  }
  // From here on the configured level and timestamps apply; the lines of
  // loading and validating come before they are known.
  if (!check_only) {
    Console::configure(*Console::levelNamed(config.logging.level),
                       config.logging.timestamps);
  }
  Console::out("=== KavoMesh Server Configuration ===");
  Console::out(configToJsonText(config));
  Console::out("====================================");
  return true;
}

}  // namespace kavo
