// kavomesh-cli token new: a token and its tokens-file entry.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "security/token_digest.h"
#include "tools/tool_harness.h"

namespace kavo::test {
namespace {

using nlohmann::json;

// Runs the command once without flags and once with all three. Each run must exit 0 and print
// exactly two lines, the token and then a JSON entry that carries the token's digest.
TEST(CliTokenTest, NewTokenPrintsTheTokenThenItsEntry) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    json sessions;
    json clients;
    bool admin;
  };
  // Lists are given out of order on purpose: "8,7" must come back as [7, 8], since JSON arrays
  // compare by order. Without flags both fields are the string "*", not an array.
  const std::vector<Case> cases = {
      {"unscoped", {}, "*", "*", false},
      {"scoped",
       {"--sessions", "8,7", "--clients", "viewer,arm", "--admin"},
       json::array({7, 8}),
       json::array({"arm", "viewer"}),
       true},
  };
  ToolHarness harness;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"token", "new"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult result = harness.run("kavomesh-cli", args);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const std::vector<std::string> lines = splitLines(result.out);
    ASSERT_EQ(lines.size(), 2u) << result.out;
    const std::string& token = lines[0];
    // Each character carries 6 bits: 22 give 132, while 21 would give only 126.
    EXPECT_GE(token.size(), 22u);  // at least 128 bits in base64
    // URL-safe alphabet, so '+', '/' and '=' padding all fail.
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklm"
                                      "nopqrstuvwxyz0123456789-_"),
              std::string::npos);
    const json entry = json::parse(lines[1]);
    EXPECT_EQ(entry["sha256"], TokenDigest::of(token).hex());
    EXPECT_EQ(entry["sessions"], c.sessions);
    EXPECT_EQ(entry["clients"], c.clients);
    EXPECT_EQ(entry["admin"], c.admin);
  }
  EXPECT_NE(harness.run("kavomesh-cli", {"token", "new"}).out,
            harness.run("kavomesh-cli", {"token", "new"}).out);
}

}  // namespace
}  // namespace kavo::test
