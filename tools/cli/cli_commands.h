#ifndef KAVO_TOOLS_CLI_CLI_COMMANDS_H_
#define KAVO_TOOLS_CLI_CLI_COMMANDS_H_

#include <istream>
#include <string>

#include "cli/cli_settings.h"
#include "client/kavo_client.h"

namespace kavo {

// The subcommands of kavomesh-cli. Each runs one task against the server
// and returns the process exit status: 0 on success, 1 when a call fails or
// the input is bad, after one line on standard error that says what failed
// and why. Results go to standard output: frames and server answers as one
// JSON line each, everything else as short text. Not thread-safe.
class CliCommands {
 public:
  CliCommands(const CliSettings& settings, std::istream& input);

  // The options of every client the command line makes.
  static ClientOptions clientOptions(const CliSettings& settings);

  int join();
  int publish();
  int subscribe();
  int info();
  int ack();
  int iframe();

  // Shared with StreamCommands.
  // Joins (or, with --no-join, attaches) as publisher or subscriber of the
  // settings' channel; false after reporting the failure.
  bool enter(bool as_publisher);
  KavoClient& client() { return client_; }
  // Reports a failure on standard error; returns the exit status 1.
  int fail(const std::string& what, const ClientStatus& status);
  int fail(const std::string& what);
  // "session S at host:port".
  std::string where() const;

 private:
  // The frame of --frame or of the frame options; false after reporting.
  bool frameFromOptions(DataFrame* frame);
  int publishFromInput();
  // Publishes --count copies of `frame`, counting the sequence up.
  int publishCopies(DataFrame frame);
  // Publishes one frame and prints the answer; false after reporting.
  bool publishOne(const DataFrame& frame);
  // Waits for the next publishing cycle plus any advised pause.
  void pace();

  const CliSettings& settings_;
  std::istream& input_;
  KavoClient client_;
  // Publishing cycles still to skip on the server's advice.
  uint32_t pause_cycles_ = 0;
  std::chrono::steady_clock::time_point next_cycle_;
};

}  // namespace kavo

#endif  // KAVO_TOOLS_CLI_CLI_COMMANDS_H_
