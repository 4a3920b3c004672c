// The "security" section: read from the file, checked at start, shown as
// paths only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_loader.h"
#include "config/test_helpers.h"

namespace kavo::test {
namespace {

// Each case starts from a configuration that validates and then changes it, so the change alone
// decides the outcome.
class SecuritySettingsTest : public ConfigDirectoryTest {
 protected:
  // The line validateConfig writes to standard error, or "ok".
  std::string validate(const Config& config) {
    bool ok = false;
    const CapturedOutput output =
        captureOutput([&] { ok = validateConfig(config); });
    // Text printed by an accepted configuration is kept after "ok", so a case expecting plain "ok"
    // also fails on an unwanted warning.
    return ok ? "ok" + output.err : output.err;
  }
  // The case "all files good" must pass with these contents, so validation may not depend on the
  // PEM files holding real certificates. The empty token list has to be accepted too.
  Config withFiles() {
    Config config;
    config.security.tls_cert_file = dir_.write("cert.pem", "CERT");
    config.security.tls_key_file = dir_.write("key.pem", "KEY-SECRET");
    config.security.client_ca_file = dir_.write("ca.pem", "CA");
    config.security.tokens_file = dir_.write("tokens.json", "{\"tokens\": []}");
    return config;
  }
};

TEST_F(SecuritySettingsTest, LoadsTheSectionFromTheFile) {
  Config config;
  const std::string path = dir_.write(
      "settings.json",
      "{\"security\": {\"tls_cert_file\": \"/c.pem\", \"tls_key_file\": "
      "\"/k.pem\", \"client_ca_file\": \"/ca.pem\", \"tokens_file\": "
      "\"/t.json\"}}");
  // An ASSERT inside the lambda leaves the lambda only; if loading fails, the expectations below
  // still run and fail as well.
  captureOutput([&] { ASSERT_TRUE(loadConfig(config, path)); });
  EXPECT_EQ(config.security.tls_cert_file, "/c.pem");
  EXPECT_EQ(config.security.tls_key_file, "/k.pem");
  EXPECT_EQ(config.security.client_ca_file, "/ca.pem");
  EXPECT_EQ(config.security.tokens_file, "/t.json");
}

TEST_F(SecuritySettingsTest, ValidationNamesTheFileAtFault) {
  using Change = std::function<void(Config&, const TempDir&)>;
  struct Case {
    const char* name;
    Change change;
    std::string result;
  };
  // No case writes this file, so every use of the path meets a file that does not exist.
  const std::string missing = dir_.file("missing.pem");
  const std::vector<Case> cases = {
      {"all files good", [](Config&, const TempDir&) {}, "ok"},
      {"missing certificate",
       [&](Config& c, const TempDir&) { c.security.tls_cert_file = missing; },
       "Cannot read security.tls_cert_file: " + missing + "\n"},
      {"missing key",
       [&](Config& c, const TempDir&) { c.security.tls_key_file = missing; },
       "Cannot read security.tls_key_file: " + missing + "\n"},
      {"empty client CA",
       [](Config& c, const TempDir& d) {
         // The change runs in the loop below, after the table is built. The expected text
         // therefore names the path through dir_.file before the file exists, and both calls must
         // use the same file name.
         c.security.client_ca_file = d.write("empty.pem", "");
       },
       "Cannot read security.client_ca_file: " + dir_.file("empty.pem") +
           " (empty file)\n"},
      {"certificate without key",
       [](Config& c, const TempDir&) { c.security.tls_key_file.clear(); },
       "security.tls_cert_file and security.tls_key_file must be set "
       "together\n"},
      {"client CA without TLS",
       [](Config& c, const TempDir&) {
         // Both TLS paths are cleared because clearing the key alone gives the "must be set
         // together" message of the case above.
         c.security.tls_cert_file.clear();
         c.security.tls_key_file.clear();
       },
       "security.client_ca_file needs security.tls_cert_file and "
       "security.tls_key_file\n"},
      {"tokens file missing",
       [&](Config& c, const TempDir&) { c.security.tokens_file = missing; },
       "Cannot read tokens file: " + missing +
           " (No such file or directory)\n"},
      {"tokens file with a bad entry",
       [](Config& c, const TempDir& d) {
         // The digest is a number instead of a string. The message counts entries from 0, so the
         // first one is "entry 0".
         c.security.tokens_file =
             d.write("bad.json", "{\"tokens\": [{\"sha256\": 5}]}");
       },
       "Invalid tokens file " + dir_.file("bad.json") +
           ": entry 0: \"sha256\" must be 64 hex digits\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh configuration for each case keeps one case's change from reaching the next.
    Config config = withFiles();
    c.change(config, dir_);
    EXPECT_EQ(validate(config), c.result);
  }
}

TEST_F(SecuritySettingsTest, DumpShowsPathsOnlyAndOnlyWhenSet) {
  // With no security paths set, the word must not occur anywhere in the dump, not even as an empty
  // section.
  EXPECT_EQ(configToJsonText(Config()).find("security"), std::string::npos);
  const Config config = withFiles();
  const std::string dump = configToJsonText(config);
  EXPECT_NE(dump.find("\"tls_key_file\": \"" + config.security.tls_key_file),
            std::string::npos);
  // This is the content withFiles writes to key.pem, so finding it would mean the dump had read
  // the file instead of showing its path.
  EXPECT_EQ(dump.find("KEY-SECRET"), std::string::npos);
}

}  // namespace
}  // namespace kavo::test
