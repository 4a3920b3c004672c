#include "common/console.h"

#include <cstdio>
#include <string>

namespace kavo {
namespace {

void writeLines(std::FILE* stream,
                std::initializer_list<std::string_view> lines) {
  std::string buffer;
  size_t size = 0;
  for (std::string_view line : lines) size += line.size() + 1;
  buffer.reserve(size);
  for (std::string_view line : lines) {
    buffer.append(line);
    buffer.push_back('\n');
  }
  // The stream lock keeps the whole text and its flush together.
  flockfile(stream);
  fwrite_unlocked(buffer.data(), 1, buffer.size(), stream);
  fflush_unlocked(stream);
  funlockfile(stream);
}

}  // namespace

void Console::out(std::string_view line) { writeLines(stdout, {line}); }

void Console::err(std::string_view line) { writeLines(stderr, {line}); }

void Console::outLines(std::initializer_list<std::string_view> lines) {
  writeLines(stdout, lines);
}

}  // namespace kavo
