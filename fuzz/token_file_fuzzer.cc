// Reads arbitrary bytes as the tokens file, both from memory and through
// the running server's reload of the file. Beyond "no crash, no exception,
// no sanitizer report", it checks that every entry read is written back by
// toJsonLine as a line that reads back to the same entry, and that a
// reload of a file that does not read leaves the tokens in force.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "security/token_digest.h"
#include "security/token_file.h"
#include "security/token_store.h"

namespace {

const char kKnownToken[] = "fuzz-known-token";

std::string scratchFile() {
  return (std::filesystem::temp_directory_path() /
          ("kavo_tokens_fuzz_" + std::to_string(getpid()) + ".json"))
      .string();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
}

bool sameEntry(const kavo::TokenEntry& a, const kavo::TokenEntry& b) {
  return a.digest.sameAs(b.digest) && a.sessions == b.sessions &&
         a.clients == b.clients && a.admin == b.admin;
}

void checkRoundTrip(const std::vector<kavo::TokenEntry>& entries) {
  for (const kavo::TokenEntry& entry : entries) {
    std::vector<kavo::TokenEntry> again;
    std::string error;
    const std::string line = entry.toJsonLine();
    if (!kavo::TokenFile::parse("{\"tokens\": [" + line + "]}", &again,
                                &error) ||
        again.size() != 1 || !sameEntry(again[0], entry)) {
      std::fprintf(stderr, "an entry does not read back: %s (%s)\n",
                   line.c_str(), error.c_str());
      std::abort();
    }
  }
}

// A store that holds one known token, for the reload of fuzzed files.
kavo::TokenStore& store(const std::string& path) {
  static std::unique_ptr<kavo::TokenStore> instance = [&] {
    writeFile(path, "{\"tokens\": [{\"sha256\": \"" +
                        kavo::TokenDigest::of(kKnownToken).hex() +
                        "\", \"sessions\": \"*\", \"clients\": \"*\", "
                        "\"admin\": false}]}");
    return std::make_unique<kavo::TokenStore>(path);
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = scratchFile();
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<kavo::TokenEntry> entries;
  std::string error;
  if (kavo::TokenFile::parse(text, &entries, &error)) checkRoundTrip(entries);

  kavo::TokenStore& tokens = store(path);
  const bool had_known = tokens.find(kKnownToken) != nullptr;
  writeFile(path, text);
  const bool reloaded = tokens.reloadIfChanged();
  // A file that did not take effect leaves the tokens as they were.
  if (!reloaded && (tokens.find(kKnownToken) != nullptr) != had_known) {
    std::fprintf(stderr, "a failed reload changed the tokens in force\n");
    std::abort();
  }
  return 0;
}
