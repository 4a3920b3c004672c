#ifndef KAVO_TOOLS_CLI_RECORDING_COMMAND_H_
#define KAVO_TOOLS_CLI_RECORDING_COMMAND_H_

#include <CLI/CLI.hpp>
#include <string>

namespace kavo {

// `kavomesh-cli recording FILE`: what a recording holds (duration,
// channels, frames, rates, gaps, frames lost), or with --json every frame
// as one JSON line. Needs no server. Not thread-safe.
class RecordingCommand {
 public:
  void define(CLI::App* app);
  // 0 when the file could be read (a file cut short included), 1 after an
  // error line.
  int run();

 private:
  std::string file_;
  bool json_ = false;
};

}  // namespace kavo

#endif  // KAVO_TOOLS_CLI_RECORDING_COMMAND_H_
