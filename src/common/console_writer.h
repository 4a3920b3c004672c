#ifndef KAVO_COMMON_CONSOLE_WRITER_H_
#define KAVO_COMMON_CONSOLE_WRITER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/cond_var.h"
#include "common/mutex.h"

namespace kavo {

// One thread that writes console text, so that no caller ever waits on the
// output: a caller hands its text over through a buffer bounded in bytes
// and returns. Texts are written whole and in the order they were handed
// over, whatever stream each goes to. When the buffer is full the text is
// dropped and counted; once the writer gets past the texts before it, it
// writes "⚠️ N console lines dropped" where the dropped lines would have
// been (on the stream of the first of them).
//
// Owned by Console (one per process) or by a test. Thread-safe: `write`,
// `flush` and `dropped` may be called from any thread; `start` and `stop`
// are called by the owner, not concurrently with each other.
class ConsoleWriter {
 public:
  // The line for `count` dropped lines, without its newline.
  using DropLine = std::function<std::string(uint64_t count)>;

  // The plain form of the drop line.
  static std::string plainDropLine(uint64_t count);

  explicit ConsoleWriter(size_t max_buffered_bytes,
                         DropLine drop_line = plainDropLine);
  ~ConsoleWriter();  // stop with a short drain
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  void start();
  // Lets the thread write what is buffered, then joins it. Returns false
  // when the output stayed blocked for `drain_timeout`: the thread is then
  // left to finish on its own (the process is ending) and the rest of the
  // buffer may be lost.
  bool stop(std::chrono::milliseconds drain_timeout);

  enum class Handed { kQueued, kDropped, kNotRunning };
  // Hands over `text`: whole lines, each ending in a newline, written to
  // `stream` in one call and flushed. kDropped, with its lines counted,
  // when the buffer has no room for it: from the first drop on, texts are
  // dropped until the thread has taken the buffer, so that drops in a row
  // share one line. kNotRunning (nothing kept) before start and once the
  // thread has ended; `text` is moved from only when queued. Texts handed
  // over during stop are still written.
  // Never waits on the output.
  Handed write(std::FILE* stream, std::string&& text);
  // Waits until every text handed over so far has been written.
  void flush();
  // Lines dropped since construction.
  uint64_t dropped() const;

 private:
  // A text to write, or (with dropped_lines > 0) the place of lines that
  // found no room.
  struct Item {
    std::FILE* stream = nullptr;
    std::string text;
    uint64_t dropped_lines = 0;
  };
  // State shared with the thread; outlives it when stop gives up waiting.
  struct State;

  static void run(std::shared_ptr<State> state);
  // Writes one item; `flush` ends a run of items to the same stream.
  static void writeItem(const State& state, const Item& item, bool flush);

  std::shared_ptr<State> state_;
  // Joined by stop (or let go when the output stays blocked).
  std::thread thread_;
};

}  // namespace kavo

#endif  // KAVO_COMMON_CONSOLE_WRITER_H_
