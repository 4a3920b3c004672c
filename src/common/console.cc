#include "common/console.h"

#include <cstdio>
#include <string>

namespace kavo {
namespace {

void writeLine(std::FILE* stream, std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  // The stream lock keeps the whole line and its flush together.
  flockfile(stream);
  fwrite_unlocked(buffer.data(), 1, buffer.size(), stream);
  fflush_unlocked(stream);
  funlockfile(stream);
}

}  // namespace

void Console::out(std::string_view line) { writeLine(stdout, line); }

void Console::err(std::string_view line) { writeLine(stderr, line); }

}  // namespace kavo
