#ifndef KAVO_SERVER_COMMAND_LINE_H_
#define KAVO_SERVER_COMMAND_LINE_H_

#include <string>
#include <vector>

#include "config/config.h"

namespace kavo {

// Returns the path that follows the first "--config" or "-c" argument that
// has a following argument, or an empty text. It does not know which
// arguments are values of other options.
std::string findConfigOption(int argc, const char* const argv[]);

// True when an argument after the program name is exactly "--version".
// Checked before the configuration stage, so that asking for the version
// neither needs a configuration nor starts a server. A path or word that
// is literally "--version" counts as the request as well.
bool findVersionOption(int argc, const char* const argv[]);

// True when an argument after the program name is "--check-config": the
// configuration is checked, printed and the process exits without serving.
// `arguments` receives argv with each "--check-config FILE" turned into
// "--config FILE" and each "--check-config" without a file (last, or
// followed by an option) left out, for the configuration stage.
bool findCheckConfigOption(int argc, const char* const argv[],
                           std::vector<std::string>* arguments);

// Walks the arguments after the program name from left to right and writes
// each recognised option into `config`: "--config"/"-c" re-loads a file at
// its position, "--port"/"-p", "--threads", "--stats-interval",
// "--stats-dir", "--enable-stats", "--enable-persistence", "--db-path",
// "--metrics-port", "--host", and "--help"/"-h" prints the usage text. Unknown
// arguments and an option without its value are ignored. Numbers are read like
// std::stoi: a value without leading digits throws std::invalid_argument and
// one outside the signed 32-bit range std::out_of_range, both with the message
// "stoi"; options before it have already been applied.
void parseCommandLine(Config& config, int argc, const char* const argv[]);

// The seven lines of the usage text, each ending with a newline.
const std::string& usageText();

}  // namespace kavo

#endif  // KAVO_SERVER_COMMAND_LINE_H_
