#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "config/config_loader.h"
#include "config/test_helpers.h"

namespace kavo::test {
namespace {

class PackagedConfigTest : public ConfigDirectoryTest {};

// The configuration the package installs in /etc/kavomesh: it loads and
// validates, records statistics in the service's state directory without a
// console report every cycle, logs warnings and errors only (a journal is
// no place for lines per publish), and leaves every other setting at its
// default. A misspelt member would be ignored silently and show up here as
// a default where the file meant otherwise.
TEST_F(PackagedConfigTest, IsTheDefaultsWithStatisticsUnderVarLib) {
  Config packaged;
  bool loaded = false;
  bool valid = false;
  CapturedOutput output = captureOutput([&] {
    loaded = loadConfig(packaged, KAVO_SOURCE_DIR "/deploy/kavo_config.json");
    valid = validateConfig(packaged);
  });
  ASSERT_TRUE(loaded) << output.err;
  ASSERT_TRUE(valid) << output.err;

  Config expected;
  expected.stats.enable_stats = true;
  expected.stats.db_dir = "/var/lib/kavomesh";
  expected.stats.console_output = false;
  expected.logging.level = "WARN";
  EXPECT_EQ(allFields(packaged), allFields(expected));
}

}  // namespace
}  // namespace kavo::test
