// Opens arbitrary bytes as the statistics database file. Whatever the file
// holds, initialize must end with a usable database (a file it cannot use
// is moved aside and replaced), and every kind of row must then be written
// through the writer without a crash or sanitizer report.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"
#include "session/session_manager.h"
#include "stats/stats_storage.h"
#include "stats/stats_writer.h"

namespace {

namespace fs = std::filesystem;

// In memory where there is a tmpfs, so that file system calls stay cheap.
std::string scratchDir() {
  std::error_code ignored;
  const fs::path base = fs::is_directory("/dev/shm", ignored)
                            ? fs::path("/dev/shm")
                            : fs::temp_directory_path();
  return (base / ("kavo_stats_fuzz_" + std::to_string(getpid()))).string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = scratchDir();
  fs::remove_all(dir);  // backups of the previous input included
  fs::create_directories(dir);
  kavo::Config config;
  config.stats.enable_stats = true;
  config.stats.console_output = false;
  config.stats.db_dir = dir;
  {
    std::ofstream file(dir + "/" + config.stats.db_name,
                       std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data),
               static_cast<std::streamsize>(size));
  }

  kavo::StatsStorage storage(config, /*busy_timeout_ms=*/0);
  if (!storage.initialize()) {
    std::fprintf(stderr, "initialize failed on a writable directory\n");
    std::abort();
  }
  kavo::StatsWriter writer(storage);
  writer.enqueue(kavo::SessionEventRow{"join", 1, "fuzz", "[1],[2]", 1});
  writer.enqueue(kavo::SessionSnapshotRow{1, 2, 1, 1, 3, 4});
  writer.enqueue(kavo::ChannelSnapshotRow{1, 1, 2, 1, 1, 0, 3, 4});
  kavo::SessionLifecycleStats cleanup;
  cleanup.session_id = 1;
  cleanup.reason = "idle_timeout";
  writer.enqueue(cleanup);
  writer.start();
  writer.stop();
  return 0;
}
