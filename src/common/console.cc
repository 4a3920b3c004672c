#include "common/console.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>

#include "common/console_writer.h"
#include "common/mutex.h"

namespace kavo {
namespace {

// Read on every write; set by Console::configure.
std::atomic<bool> g_timestamps{false};
// Whether lines go to the writer thread; set by startWriter.
std::atomic<bool> g_writer_started{false};

// "2026-03-03T14:05:09.123Z ": the current UTC time to the millisecond.
std::string timestampPrefix() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto millis =
      duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[40];
  const size_t length = std::strftime(buffer, sizeof(buffer), "%FT%T", &utc);
  std::snprintf(buffer + length, sizeof(buffer) - length, ".%03dZ ",
                static_cast<int>(millis));
  return buffer;
}

std::string dropLine(uint64_t count) {
  const std::string prefix =
      g_timestamps.load(std::memory_order_relaxed) ? timestampPrefix() : "";
  return prefix + ConsoleWriter::plainDropLine(count);
}

// The process's writer: built on first use and never destroyed, so that
// lines written while static objects are destroyed at exit find it still.
ConsoleWriter& writer() {
  static ConsoleWriter* const instance =
      new ConsoleWriter(Console::kWriterBufferBytes, dropLine);  // NOLINT
  return *instance;
}

// Writes `text` (whole lines, each with its newline) to `stream`: handed
// to the writer thread while it runs, else written here, in one call with
// its flush.
void emit(std::FILE* stream, std::string text) {
  if (g_writer_started.load(std::memory_order_acquire) &&
      writer().write(stream, std::move(text)) !=
          ConsoleWriter::Handed::kNotRunning) {
    return;
  }
  // The stream lock keeps the whole text and its flush together.
  flockfile(stream);
  fwrite_unlocked(text.data(), 1, text.size(), stream);
  fflush_unlocked(stream);
  funlockfile(stream);
}

void writeLines(std::FILE* stream,
                std::initializer_list<std::string_view> lines) {
  const std::string prefix =
      g_timestamps.load(std::memory_order_relaxed) ? timestampPrefix() : "";
  std::string buffer;
  size_t size = 0;
  for (std::string_view line : lines) {
    size += prefix.size() + line.size() + 1;
  }
  buffer.reserve(size);
  for (std::string_view line : lines) {
    buffer.append(prefix);
    buffer.append(line);
    buffer.push_back('\n');
  }
  emit(stream, std::move(buffer));
}

// `text` without its trailing newlines.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

void writeText(std::FILE* stream, std::string_view text) {
  const std::string_view body = trimmed(text);
  if (body.empty()) return;
  if (!g_timestamps.load(std::memory_order_relaxed)) {
    return writeLines(stream, {body});
  }
  // With timestamps every line of the block carries the time, so it is
  // split into its lines and written as one block all the same.
  std::string joined;
  const std::string prefix = timestampPrefix();
  size_t start = 0;
  while (start <= body.size()) {
    const size_t end = std::min(body.find('\n', start), body.size());
    joined.append(prefix).append(body.substr(start, end - start)).append("\n");
    start = end + 1;
  }
  emit(stream, std::move(joined));
}

}  // namespace

void Console::configure(LogLevel level, bool timestamps) {
  threshold_.store(static_cast<int>(level), std::memory_order_relaxed);
  g_timestamps.store(timestamps, std::memory_order_relaxed);
}

std::optional<LogLevel> Console::levelNamed(std::string_view name) {
  std::string upper;
  for (char c : name) {
    upper.push_back(
        static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  if (upper == "DEBUG" || upper == "INFO") return LogLevel::kInfo;
  if (upper == "WARN" || upper == "WARNING") return LogLevel::kWarning;
  if (upper == "ERROR") return LogLevel::kError;
  return std::nullopt;
}

void Console::out(std::string_view line) {
  if (shows(LogLevel::kInfo)) writeLines(stdout, {line});
}

void Console::err(std::string_view line) {
  if (shows(LogLevel::kError)) writeLines(stderr, {line});
}

void Console::warn(std::string_view line) {
  if (shows(LogLevel::kWarning)) writeLines(stdout, {line});
}

void Console::warnErr(std::string_view line) {
  if (shows(LogLevel::kWarning)) writeLines(stderr, {line});
}

void Console::outLines(std::initializer_list<std::string_view> lines) {
  if (shows(LogLevel::kInfo)) writeLines(stdout, lines);
}

void Console::outText(std::string_view text) {
  if (shows(LogLevel::kInfo)) writeText(stdout, text);
}

void Console::errText(std::string_view text) {
  if (shows(LogLevel::kError)) writeText(stderr, text);
}

void Console::startWriter() {
  static Mutex start_mutex;
  MutexLock lock(start_mutex);
  writer().start();
  g_writer_started.store(true, std::memory_order_release);
}

bool Console::stopWriter(std::chrono::milliseconds drain_timeout) {
  if (!g_writer_started.load(std::memory_order_acquire)) return true;
  // Lines written meanwhile still go through the writer, behind the ones it
  // holds; once it has ended they are written by their callers again.
  return writer().stop(drain_timeout);
}

void Console::flush() {
  if (g_writer_started.load(std::memory_order_acquire)) writer().flush();
}

uint64_t Console::droppedLines() { return writer().dropped(); }

}  // namespace kavo
