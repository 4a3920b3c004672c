#ifndef KAVO_TOOLS_CLI_STREAM_COMMANDS_H_
#define KAVO_TOOLS_CLI_STREAM_COMMANDS_H_

#include <istream>
#include <string>

#include "cli/cli_commands.h"
#include "cli/cli_settings.h"

namespace kavo {

// The streamed form of kavomesh-cli's publish: standard input's frames sent
// over one publish stream (the streamed subscribe is SubscribeCommand). Output
// and exit statuses as CliCommands has them; joining and error reporting are
// CliCommands'. Not thread-safe.
class StreamCommands {
 public:
  StreamCommands(const CliSettings& settings, std::istream& input,
                 CliCommands& commands);

  // Sends every JSON line of standard input over one publish stream and
  // prints the server's answers as they come. A refused frame does not stop
  // the stream; the exit status is 1 if any was refused.
  int publish();

 private:
  const CliSettings& settings_;
  std::istream& input_;
  CliCommands& commands_;
};

}  // namespace kavo

#endif  // KAVO_TOOLS_CLI_STREAM_COMMANDS_H_
