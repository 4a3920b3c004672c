#ifndef KAVO_TESTS_E2E_PROCESS_FIXTURE_H_
#define KAVO_TESTS_E2E_PROCESS_FIXTURE_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/test_process.h"

namespace kavo::test {

// Runs the server binary in a fresh working directory that is also its
// HOME, with KAVO_CONFIG_FILE unset, so that the test decides which
// configuration file exists.
class ServerProcessTest : public testing::Test {
 protected:
  ServerProcessTest();

  ProcessOptions options(std::vector<std::string> args) const;
  // Runs the server to its end (it is expected not to serve).
  ProcessResult run(std::vector<std::string> args) const;
  // Starts the server and leaves it running.
  std::unique_ptr<TestProcess> start(std::vector<std::string> args) const;

  // Writes ./kavo_config.json listening on 127.0.0.1:port_, with the idle
  // cleanup checked every second so that a failed start ends quickly.
  // `server_members` and `sections` are JSON text added inside the "server"
  // object and at the top level ("\"num_threads\": 4").
  void writeLoopbackConfig(const std::string& server_members = "",
                           const std::string& sections = "") const;

  // The default statistics directory inside the test's HOME.
  std::string statsDir() const;

  TempDir dir_;
  const int port_;
};

// The lines of standard error without the gRPC library's own log lines.
std::vector<std::string> ownLines(const std::string& err);

// The lines from the first one equal to `first` to the first one equal to
// `last` (inclusive); empty when either is missing.
std::vector<std::string> linesBetween(const std::string& text,
                                      const std::string& first,
                                      const std::string& last);

// Waits until the server has printed its last started line.
bool waitServing(TestProcess& process);

// Exit status of a process ended by SIGTERM's default action.
constexpr int kTerminated = 128 + 15;

}  // namespace kavo::test

#endif  // KAVO_TESTS_E2E_PROCESS_FIXTURE_H_
