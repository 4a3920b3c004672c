#ifndef KAVO_TOOLS_CLI_REPLAY_COMMAND_H_
#define KAVO_TOOLS_CLI_REPLAY_COMMAND_H_

#include <CLI/CLI.hpp>
#include <cstdint>
#include <map>
#include <string>

#include "cli/cli_settings.h"

namespace kavo {

// `kavomesh-cli replay`: joins a session as a publisher and publishes the
// frames of a recording over one publish stream per channel, with their
// recorded spacing divided by --speed, in their recorded order, optionally
// in a loop and onto other channel ids. Prints progress each second and at
// the end what it sent and how late frames went out against the recorded
// timing. Not thread-safe.
class ReplayCommand {
 public:
  void define(CLI::App* app);
  // Returns the exit status: 0 when every frame was sent and accepted, 1
  // after an error line.
  int run(const CliSettings& global);

  // Reads a channel map "1=3,2=4" (a bare "5" keeps its id) into `map`.
  // False with `error` set for any other text.
  static bool parseChannelMap(const std::string& text,
                              std::map<uint32_t, uint32_t>* map,
                              std::string* error);

 private:
  std::string file_;
  uint32_t session_id_ = 0;
  std::string client_name_ = "kavomesh-replay";
  double speed_ = 1;
  bool loop_ = false;
  std::string channel_map_;
};

}  // namespace kavo

#endif  // KAVO_TOOLS_CLI_REPLAY_COMMAND_H_
