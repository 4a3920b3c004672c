#ifndef KAVO_TESTS_CONFIG_TEST_HELPERS_H_
#define KAVO_TESTS_CONFIG_TEST_HELPERS_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/config.h"
#include "support/output_capture.h"
#include "support/scoped_environment.h"
#include "support/test_process.h"

namespace kavo::test {

// Every field of every section, one "name=value" per line, so that two
// configurations can be compared as a whole.
std::string allFields(const Config& config);

// A test run inside a fresh working directory with HOME=/home/u and no
// KAVO_CONFIG_FILE, so that discovery only finds what the test writes.
class ConfigDirectoryTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  TempDir dir_;
  ScopedEnvironment env_;

 private:
  std::filesystem::path saved_cwd_;
};

}  // namespace kavo::test

#endif  // KAVO_TESTS_CONFIG_TEST_HELPERS_H_
