/*
 * Checks how a leading tilde is replaced by HOME and which values a fresh or reset Config holds.
 * The default statistics directory is expanded while the Config is being built, so HOME has to be
 * set or unset before one is declared.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "support/scoped_environment.h"

namespace kavo {
namespace {

TEST(ExpandHomeTest, ReplacesOnlyTheLeadingTilde) {
  test::ScopedEnvironment env;
  env.set("HOME", "/home/u");
  // The replacement is purely textual, with no lookup of user names: "~data" becomes
  // "/home/udata".
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"~", "/home/u"},
      {"~/data", "/home/u/data"},
      {"~data", "/home/udata"},
      {"/abs/~x", "/abs/~x"},
      {"rel", "rel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(expandHome(c.in), c.out);
  }
}

TEST(ExpandHomeTest, UnsetHomeLeavesTextUnchanged) {
  test::ScopedEnvironment env;
  env.unset("HOME");
  EXPECT_EQ(expandHome("~/x"), "~/x");
  Config config;
  EXPECT_EQ(config.stats.db_dir, "~/.kavomesh/server/statistics");
}

TEST(ConfigTest, DefaultDbDirIsExpandedAgainstHome) {
  test::ScopedEnvironment env;
  env.set("HOME", "/home/u");
  Config config;
  EXPECT_EQ(config.stats.db_dir, "/home/u/.kavomesh/server/statistics");
  config.server.grpc_port = 1;
  config.session.idle_timeout_seconds = 3;
  // Puts back fields changed after construction, in more than one section.
  config.applyDefaults();
  EXPECT_EQ(config.server.grpc_port, 50351);
  EXPECT_EQ(config.session.idle_timeout_seconds, 600);
}

}  // namespace
}  // namespace kavo
