#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/version.h"
#include "support/test_process.h"

namespace kavo::test {
namespace {

struct VersionCase {
  std::string binary;  // path under the build tree
  std::string name;    // the program name it prints
  std::vector<std::string> args;
};

// Every binary a user runs answers --version with one line and status 0,
// without doing its usual work: the server neither loads a configuration
// nor validates one (port 80 would fail) nor serves; the tools ask for no
// subcommand and contact no server.
TEST(VersionTest, EveryBinaryPrintsItsNameAndTheProjectVersion) {
  const std::string bin = KAVO_BINARY_DIR;
  std::vector<VersionCase> cases = {
      {bin + "/kavomesh-server", "kavomesh-server", {"--version"}},
      {bin + "/kavomesh-server",
       "kavomesh-server",
       {"--port", "80", "--config", "/nonexistent.json", "--version"}},
      {bin + "/kavomesh-server", "kavomesh-server", {"--help", "--version"}},
      {bin + "/kavomesh-cli", "kavomesh-cli", {"--version"}},
      {bin + "/kavomesh-bench", "kavomesh-bench", {"--version"}},
  };
#ifdef KAVO_SOAK_BINARY
  cases.push_back({KAVO_SOAK_BINARY, "kavomesh-soak", {"--version"}});
#endif
  ASSERT_TRUE(
      std::regex_match(kKavoMeshVersion, std::regex(R"(\d+\.\d+\.\d+)")))
      << kKavoMeshVersion;
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.binary + " " + testing::PrintToString(c.args));
    ProcessResult result = runProcess({c.binary, c.args, "", {}});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, c.name + " " + kKavoMeshVersion + "\n");
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace
}  // namespace kavo::test
