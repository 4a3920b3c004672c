#include "common/console_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/console.h"
#include "support/output_capture.h"

namespace kavo::test {
namespace {

using namespace std::chrono_literals;

// A pipe whose write end is a stdio stream; nobody reads it until drain().
class Pipe {
 public:
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_fd_ = fds[0];
    stream_ = ::fdopen(fds[1], "w");
  }
  ~Pipe() {
    closeWriteEnd();
    ::close(read_fd_);
  }
  std::FILE* stream() const { return stream_; }
  void closeWriteEnd() {
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = nullptr;
  }
  // Everything written until the write end is closed.
  std::string readToEnd() {
    std::string text;
    char buffer[65536];
    for (;;) {
      const ssize_t count = ::read(read_fd_, buffer, sizeof(buffer));
      if (count <= 0) break;
      text.append(buffer, static_cast<size_t>(count));
    }
    return text;
  }

 private:
  int read_fd_ = -1;
  std::FILE* stream_ = nullptr;
};

std::string numbered(int number) {
  // About 100 bytes, so that a few thousand lines overflow pipe and buffer.
  return "line " + std::to_string(number) + " " + std::string(90, 'x') + "\n";
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos;
       end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(start, text.size()) << "a line without its newline at the end";
  return lines;
}

// A stalled reader: every write returns at once, lines beyond the buffer are
// dropped, and once the reader drains the pipe the lines kept arrive whole
// and in order with the count of the dropped ones where they were.
TEST(ConsoleWriterTest, AStalledOutputNeverBlocksAndDropsAreCounted) {
  Pipe pipe;
  ConsoleWriter writer(64 * 1024);
  writer.start();
  constexpr int kLines = 5000;  // ~500 KB: past the pipe and the buffer
  std::future<int> writes = std::async(std::launch::async, [&] {
    int dropped = 0;
    for (int i = 0; i < kLines; ++i) {
      if (writer.write(pipe.stream(), numbered(i)) ==
          ConsoleWriter::Handed::kDropped) {
        ++dropped;
      }
    }
    return dropped;
  });
  ASSERT_EQ(writes.wait_for(60s), std::future_status::ready)
      << "a write waited on the stalled output";
  const int dropped = writes.get();
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(writer.dropped(), static_cast<uint64_t>(dropped));

  std::future<std::string> drained =
      std::async(std::launch::async, [&] { return pipe.readToEnd(); });
  writer.flush();
  EXPECT_TRUE(writer.stop(30s));
  pipe.closeWriteEnd();
  const std::vector<std::string> lines = linesOf(drained.get());

  const std::regex drop_line("⚠️ ([0-9]+) console lines dropped");
  int next = 0;
  int kept = 0;
  int counted = 0;
  for (const std::string& line : lines) {
    std::smatch match;
    if (std::regex_match(line, match, drop_line)) {
      counted += std::stoi(match[1]);
      continue;
    }
    // Whole, in order, none twice.
    const int number = std::stoi(line.substr(5));
    EXPECT_EQ(line + "\n", numbered(number));
    EXPECT_GE(number, next);
    next = number + 1;
    ++kept;
  }
  EXPECT_EQ(counted, dropped);
  EXPECT_EQ(kept + dropped, kLines);
}

// Two streams onto one pipe: the order in the pipe is the order in which
// one thread wrote, across the streams.
TEST(ConsoleWriterTest, KeepsTheOrderAcrossStreams) {
  Pipe pipe;
  std::FILE* other = ::fdopen(::dup(::fileno(pipe.stream())), "w");
  ConsoleWriter writer(1 << 20);
  writer.start();
  for (int i = 0; i < 200; ++i) {
    writer.write(i % 3 == 0 ? other : pipe.stream(), numbered(i));
  }
  std::future<std::string> drained =
      std::async(std::launch::async, [&] { return pipe.readToEnd(); });
  EXPECT_TRUE(writer.stop(30s));
  std::fclose(other);
  pipe.closeWriteEnd();
  const std::vector<std::string> lines = linesOf(drained.get());
  ASSERT_EQ(lines.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(lines[i] + "\n", numbered(i));
}

TEST(ConsoleWriterTest, FlushReturnsOnceEverythingIsWrittenAndStopEndsIt) {
  std::FILE* file = std::tmpfile();
  ConsoleWriter writer(1 << 20);
  EXPECT_EQ(writer.write(file, "early\n"), ConsoleWriter::Handed::kNotRunning);
  writer.start();
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    writer.write(file, numbered(i));
    expected += numbered(i);
  }
  writer.flush();
  std::string text(expected.size() + 1, '\0');
  std::rewind(file);
  text.resize(std::fread(text.data(), 1, text.size(), file));
  EXPECT_EQ(text, expected);
  EXPECT_TRUE(writer.stop(30s));
  EXPECT_EQ(writer.write(file, "late\n"), ConsoleWriter::Handed::kNotRunning);
  std::fclose(file);
}

// The process's console with its writer: lines still reach standard output
// whole, after a flush.
TEST(ConsoleWriterTest, ConsoleLinesGoThroughTheWriterWhileItRuns) {
  const CapturedOutput output = captureOutput([] {
    Console::startWriter();
    Console::out("first");
    Console::outLines({"second", "third"});
    Console::err("an error");
    Console::flush();
    EXPECT_TRUE(Console::stopWriter());
    Console::out("after");
  });
  EXPECT_EQ(output.out, "first\nsecond\nthird\nafter\n");
  EXPECT_EQ(output.err, "an error\n");
}

}  // namespace
}  // namespace kavo::test
