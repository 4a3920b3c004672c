#include "config/config.h"

#include <cstdlib>

namespace kavo {

Config::Config() { applyDefaults(); }

void Config::applyDefaults() {
  server = ServerSettings{};
  database = DatabaseSettings{};
  stats = StatsSettings{};
  stats.db_dir = expandHome(stats.db_dir);
  logging = LoggingSettings{};
  performance = PerformanceSettings{};
  channel = ChannelSettings{};
  session = SessionSettings{};
}

std::string expandHome(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  const char* home = std::getenv("HOME");
  if (home == nullptr) return path;
  return std::string(home) + path.substr(1);
}

}  // namespace kavo
