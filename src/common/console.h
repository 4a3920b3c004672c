#ifndef KAVO_COMMON_CONSOLE_H_
#define KAVO_COMMON_CONSOLE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kavo {

// How important a console line is. Progress and debug lines are kInfo,
// lines starting with "⚠️" are kWarning, and failures (the "❌" lines, the
// "[... ERROR]" tags of the data path, the "Failed to ..." lines) are kError.
enum class LogLevel { kInfo = 0, kWarning = 1, kError = 2 };

// Writes whole lines to standard output or standard error. Each call appends
// a newline, writes the line in one locked stdio call and flushes, so lines
// written from different threads never mix inside a line.
//
// Lines below the configured level are dropped; with timestamps on, every
// line starts with its UTC time in ISO-8601 ("2026-03-03T14:05:09.123Z ").
//
// Between startWriter and stopWriter (the server process, from start-up to
// exit) the lines go through one writer thread instead (see ConsoleWriter):
// a caller never waits on the output, lines stay whole and in the order
// they were written, and lines that find the buffer full are dropped and
// counted in a "⚠️ N console lines dropped" line. Without it (tools, unit
// tests) every call writes before it returns.
//
// Thread-safe; `configure` is meant to run once at start-up, but a later
// call is safe too.
class Console {
 public:
  // Sets the lowest level that is written and whether lines carry a time.
  static void configure(LogLevel level, bool timestamps);
  // The level named by a configuration text: "DEBUG" and "INFO" print
  // everything, "WARN" (or "WARNING") warnings and errors, "ERROR" errors
  // only; any case. Empty for any other text.
  static std::optional<LogLevel> levelNamed(std::string_view name);

  // Whether lines of `level` are written: one relaxed load and a
  // comparison, so that a hot path can skip building a line nobody sees.
  static bool shows(LogLevel level) {
    return static_cast<int>(level) >=
           threshold_.load(std::memory_order_relaxed);
  }

  // Writes `line` and a newline to standard output, then flushes. Info.
  static void out(std::string_view line);
  // Writes `line` and a newline to standard error, then flushes. Error.
  static void err(std::string_view line);
  // A warning, on standard output or on standard error.
  static void warn(std::string_view line);
  static void warnErr(std::string_view line);
  // Writes consecutive lines of one caller to standard output in a single
  // write, each followed by a newline, then flushes. Info.
  static void outLines(std::initializer_list<std::string_view> lines);
  // Write a block of text that may already end in newlines (a help or error
  // text made elsewhere) as whole lines: its trailing newlines are replaced
  // by one, in a single write, then flushed. Empty text writes nothing.
  // outText is info, errText an error.
  static void outText(std::string_view text);
  static void errText(std::string_view text);

  // The writer thread's buffer by default.
  static constexpr size_t kWriterBufferBytes = size_t{4} << 20;
  // Hands the lines from now on to a writer thread with a buffer of at
  // most kWriterBufferBytes. Does nothing when it already runs.
  static void startWriter();
  // Writes what the writer holds (waiting at most `drain_timeout` for an
  // output that does not take it) and goes back to writing in the
  // caller. Returns false when the output stayed blocked.
  static bool stopWriter(
      std::chrono::milliseconds drain_timeout = std::chrono::seconds(5));
  // Waits until every line handed to the writer has been written; returns
  // at once without a writer.
  static void flush();
  // Lines the writer dropped for lack of room since the process started.
  static uint64_t droppedLines();

 private:
  // The lowest LogLevel written, as an int; kInfo until configured.
  static inline std::atomic<int> threshold_{0};
};

}  // namespace kavo

#endif  // KAVO_COMMON_CONSOLE_H_
