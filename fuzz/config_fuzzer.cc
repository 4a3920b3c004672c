// Loads arbitrary text as the configuration file, validates it and renders
// the dump. Beyond "no crash, no sanitizer report", it checks that a
// configuration that validates renders a dump which, loaded again, gives
// the same dump: what the server prints is what it runs with.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "config/config.h"
#include "config/config_loader.h"

namespace {

std::string scratchFile() {
  return (std::filesystem::temp_directory_path() /
          ("kavo_config_fuzz_" + std::to_string(getpid()) + ".json"))
      .string();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
}

// The dump, or empty when the configuration holds text that is not UTF-8
// (rendering then throws type error 316, which ends the process cleanly).
std::string dumpOf(const kavo::Config& config) {
  try {
    return kavo::configToJsonText(config);
  } catch (const nlohmann::json::type_error& e) {
    if (e.id != 316) throw;
    return "";
  }
}

// Validation checks directory existence; a path the file system refuses
// (too long, say) throws, which the entry point reports as an error.
bool validates(const kavo::Config& config) {
  try {
    return kavo::validateConfig(config);
  } catch (const std::filesystem::filesystem_error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A fixed HOME so that "~" expands the same way on every load, and no
  // discovered file: only the fuzzer's text is ever loaded.
  setenv("HOME", "/home/fuzz", 1);
  unsetenv("KAVO_CONFIG_FILE");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = scratchFile();
  writeFile(path, std::string(reinterpret_cast<const char*>(data), size));
  kavo::Config config;
  if (!kavo::loadConfig(config, path) || !validates(config)) return 0;
  const std::string dump = dumpOf(config);
  if (dump.empty()) return 0;

  writeFile(path, dump);
  kavo::Config reloaded;
  if (!kavo::loadConfig(reloaded, path)) {
    std::fprintf(stderr, "the dump does not load again:\n%s\n", dump.c_str());
    std::abort();
  }
  if (dumpOf(reloaded) != dump) {
    std::fprintf(stderr, "the dump changes when loaded again:\n%s\n---\n%s\n",
                 dump.c_str(), dumpOf(reloaded).c_str());
    std::abort();
  }
  return 0;
}
