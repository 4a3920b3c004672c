#ifndef KAVO_TESTS_CONFIG_TEST_HELPERS_H_
#define KAVO_TESTS_CONFIG_TEST_HELPERS_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/test_process.h"

namespace kavo::test {

// Sets environment variables for one test and restores them afterwards.
class ScopedEnvironment {
 public:
  ~ScopedEnvironment();
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);

  std::map<std::string, std::optional<std::string>> saved_;
};

// Standard output and error of one call.
struct Captured {
  std::string out;
  std::string err;
};

// Ends a capture begun by capture() and returns what was written.
Captured endCapture();

// Runs `call` with standard output and error captured. An exception from
// `call` ends the capture and is rethrown.
template <typename Call>
Captured capture(Call&& call) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    call();
  } catch (...) {
    endCapture();
    throw;
  }
  return endCapture();
}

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
