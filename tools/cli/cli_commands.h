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
  // Failures that a server coming back can mend.
  static bool serverGone(const ClientStatus& status);
  // "1.6 s".
  static std::string secondsText(std::chrono::milliseconds wait);

 private:
  // The frame of --frame or of the frame options; false after reporting.
  bool frameFromOptions(DataFrame* frame);
  int publishFromInput();
  // Publishes --count copies of `frame`, counting the sequence up.
  int publishCopies(DataFrame frame);
  // Publishes one frame and prints the answer; false after reporting. When
  // the server has gone it joins again, with the parameters the session
  // settled on, until the server is back (or a stop is requested).
  bool publishOne(const DataFrame& frame);
  // After `lost`: waits and joins again until that succeeds; false after
  // reporting a failure that waiting does not mend, or on a stop.
  bool reconnect(const ClientStatus& lost);
  // --continue: the sequence after the channel's last acknowledged one,
  // or `otherwise` when the session knows none; false after reporting.
  bool continuedSequence(uint64_t otherwise, uint64_t* sequence);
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
