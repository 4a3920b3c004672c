#ifndef KAVO_COMMON_CONSOLE_H_
#define KAVO_COMMON_CONSOLE_H_

#include <initializer_list>
#include <string>
#include <string_view>

namespace kavo {

// Writes whole lines to standard output or standard error. Each call appends
// a newline, writes the line in one locked stdio call and flushes, so lines
// written from different threads never mix inside a line.
// Thread-safe.
class Console {
 public:
  // Writes `line` and a newline to standard output, then flushes.
  static void out(std::string_view line);
  // Writes `line` and a newline to standard error, then flushes.
  static void err(std::string_view line);
  // Writes consecutive lines of one caller to standard output in a single
  // write, each followed by a newline, then flushes.
  static void outLines(std::initializer_list<std::string_view> lines);
  // Write a block of text that may already end in newlines (a help or error
  // text made elsewhere) as whole lines: its trailing newlines are replaced
  // by one, in a single write, then flushed. Empty text writes nothing.
  static void outText(std::string_view text);
  static void errText(std::string_view text);
};

}  // namespace kavo

#endif  // KAVO_COMMON_CONSOLE_H_
