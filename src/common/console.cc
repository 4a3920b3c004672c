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

// `text` without its trailing newlines.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

void writeText(std::FILE* stream, std::string_view text) {
  const std::string_view body = trimmed(text);
  if (!body.empty()) writeLines(stream, {body});
}

}  // namespace

void Console::out(std::string_view line) { writeLines(stdout, {line}); }

void Console::err(std::string_view line) { writeLines(stderr, {line}); }

void Console::outLines(std::initializer_list<std::string_view> lines) {
  writeLines(stdout, lines);
}

void Console::outText(std::string_view text) { writeText(stdout, text); }

void Console::errText(std::string_view text) { writeText(stderr, text); }

}  // namespace kavo
