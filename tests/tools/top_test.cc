// kavomesh-cli top against a real server with a load that drops frames and
// a subscriber that stopped: its one-screen output for scripts, its sorts
// and widths, and the live view in a real terminal (tmux).
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "tools/tool_harness.h"

namespace kavo::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Columns of a line of UTF-8 text.
size_t columnsOf(const std::string& line) {
  size_t count = 0;
  for (unsigned char c : line) count += (c & 0xC0) != 0x80;
  return count;
}

// The channel rows of a screen: the lines between the channel header and
// the first empty line.
std::vector<std::string> channelRows(const std::vector<std::string>& lines) {
  std::vector<std::string> rows;
  bool inside = false;
  for (const std::string& line : lines) {
    if (line.find("SESSION") != std::string::npos &&
        line.find("CH") != std::string::npos) {
      inside = true;
    } else if (inside && line.empty()) {
      break;
    } else if (inside) {
      rows.push_back(line);
    }
  }
  return rows;
}

// One server for the suite: session 125 floods a small queue (frames are
// dropped) that its one subscriber stopped reading after one poll;
// session 121 has quiet traffic that nobody reads.
class TopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    harness_ = new ToolHarness();
    ASSERT_TRUE(harness_->startServer(
        R"("limits": {"max_queue_bytes_per_channel": 2000})"))
        << harness_->serverOutput();
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{
             {"join", "-s", "125", "-n", "arm", "--publish", "1"},
             {"join", "-s", "125", "-n", "viewer", "--subscribe", "1"},
             {"join", "-s", "121", "-n", "quiet", "--publish", "2"},
             {"publish", "-s", "125", "-n", "arm", "-c", "1", "-q",
              "--no-join"},
             {"subscribe", "-s", "125", "-n", "viewer", "-c", "1", "--poll",
              "--count", "1", "--max-count", "1", "--no-join"},
             {"publish", "-s", "125", "-n", "arm", "-c", "1", "-q", "--count",
              "60", "--no-join"},
             {"publish", "-s", "121", "-n", "quiet", "-c", "2", "-q", "--count",
              "3", "--no-join"}}) {
      const ProcessResult result = cli(args);
      ASSERT_EQ(result.exit_status, 0) << result.err;
    }
  }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
  }

  static ProcessResult cli(std::vector<std::string> args) {
    return harness_->run("kavomesh-cli", std::move(args));
  }
  static std::vector<std::string> once(std::vector<std::string> extra) {
    std::vector<std::string> args = {"top", "--once", "--interval", "0.2"};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProcessResult result = cli(args);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return splitLines(result.out);
  }

  static ToolHarness* harness_;
};

ToolHarness* TopTest::harness_ = nullptr;

TEST_F(TopTest, OnceShowsDropsBacklogAndWaits) {
  const std::vector<std::string> lines = once({"--width", "160"});
  ASSERT_GE(lines.size(), 6u);
  EXPECT_THAT(lines[0], StartsWith("KavoMesh top | " + harness_->target()));
  EXPECT_THAT(lines[0], HasSubstr("sort: session"));
  EXPECT_THAT(lines[1], StartsWith("2 sessions, 2 channels, 3 clients | in "));
  EXPECT_THAT(lines[1], ::testing::ContainsRegex("dropped [1-9][0-9]* \\(\\+"));
  const std::vector<std::string> rows = channelRows(lines);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_THAT(rows[0], ::testing::ContainsRegex("^  +121 +2 +1 +0 "));
  EXPECT_THAT(rows[0], HasSubstr("3/10000"));
  // The flooded channel is marked, full, with its drops and the one wait
  // it delivered (since it was created: nothing lately).
  EXPECT_THAT(rows[1], StartsWith("!"));
  EXPECT_THAT(rows[1], ::testing::ContainsRegex(
                           "^! +125 +1 +1 +1 +0\\.0 +0\\.0 +[1-9][0-9]* "));
  EXPECT_THAT(rows[1], HasSubstr("FULL "));
  EXPECT_THAT(rows[1], ::testing::ContainsRegex("[0-9.]+(us|ms|s)\\* "));
  EXPECT_THAT(rows[1], HasSubstr("poll:1"));
  const std::string text = ::testing::PrintToString(lines);
  EXPECT_THAT(text, ::testing::ContainsRegex("! viewer +125 +- +1 +poll "));
  EXPECT_THAT(text, HasSubstr("* waits since the channel was created"));
}

TEST_F(TopTest, SortsByTheKeyAsked) {
  struct Case {
    const char* sort;
    const char* first_session;
  } cases[] = {{"session", "121"},
               {"drops", "125"},
               {"backlog", "125"},
               {"latency", "125"},
               {"in", "121"}};  // no traffic: by id
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sort);
    const std::vector<std::string> lines = once({"--sort", c.sort});
    EXPECT_THAT(lines[0], HasSubstr(std::string("sort: ") + c.sort));
    const std::vector<std::string> rows = channelRows(lines);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_THAT(rows[0], ::testing::ContainsRegex(std::string("^. +") +
                                                  c.first_session + " "));
  }
  // A sort nobody knows is a usage error.
  EXPECT_EQ(cli({"top", "--once", "--sort", "cpu"}).exit_status, 2);
}

TEST_F(TopTest, FitsTheWidthLeavingOutLesserColumnsFirst) {
  for (int width : {200, 100, 70, 40}) {
    SCOPED_TRACE(width);
    const std::vector<std::string> lines =
        once({"--width", std::to_string(width)});
    for (const std::string& line : lines) {
      EXPECT_LE(columnsOf(line), static_cast<size_t>(width)) << line;
    }
    const auto header =
        std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
          return line.find("SESSION") != std::string::npos;
        });
    ASSERT_NE(header, lines.end());
    if (width >= 70) {
      EXPECT_THAT(*header, HasSubstr("DROPPED"));
    }
    if (width >= 100) {
      EXPECT_THAT(*header, HasSubstr("P99"));
    }
    if (width < 200) {
      EXPECT_THAT(*header, ::testing::Not(HasSubstr("VIA")));
    }
  }
}

TEST_F(TopTest, ASilentServerIsAnError) {
  const ProcessResult result =
      harness_->runAgainst("127.0.0.1:" + std::to_string(freeLoopbackPort()),
                           "kavomesh-cli", {"--timeout", "2", "top", "--once"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(result.err, HasSubstr("cannot list the sessions at"));
}

// The live view in a real terminal: tmux runs it in a 100x30 window.
class TopTerminalTest : public TopTest {
 protected:
  void SetUp() override {
    if (access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "no tmux";
    socket_ = dir_.file("tmux.sock");
  }
  void TearDown() override {
    if (!socket_.empty()) tmux({"kill-server"});
  }

  ProcessResult tmux(std::vector<std::string> args) {
    ProcessOptions options;
    options.program = "/usr/bin/tmux";
    options.args = {"-S", socket_};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env["TERM"] = "xterm-256color";
    options.env["TMUX"] = std::nullopt;
    return runProcess(options, 30s);
  }
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "top"}).out; }
  // Captures the pane until `done` holds for it, for up to 30 s.
  template <typename Done>
  bool waitForScreen(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done(screen())) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  TempDir dir_;
  std::string socket_;
};

TEST_F(TopTerminalTest, RefreshesSwitchesTheSortAndQuitsOnAKey) {
  const std::string cli = std::string(KAVO_BINARY_DIR) + "/kavomesh-cli";
  const ProcessResult started =
      tmux({"new-session", "-d", "-s", "top", "-x", "100", "-y", "30",
            cli + " -S " + harness_->target() + " top"});
  ASSERT_EQ(started.exit_status, 0) << started.err;
  // The second screen has rates: "in N/s" replaces the first's totals.
  ASSERT_TRUE(waitForScreen([](const std::string& s) {
    return s.find("| in ") != std::string::npos;
  })) << screen();
  const std::string shown = screen();
  EXPECT_THAT(shown, HasSubstr("KavoMesh top | "));
  EXPECT_THAT(shown, HasSubstr("sort: session"));
  for (const std::string& line : splitLines(shown)) {
    EXPECT_LE(columnsOf(line), 100u) << line;
  }
  EXPECT_THAT(shown, ::testing::ContainsRegex("\n! +125 "));

  ASSERT_EQ(tmux({"send-keys", "-t", "top", "d"}).exit_status, 0);
  EXPECT_TRUE(waitForScreen([](const std::string& s) {
    return s.find("sort: drops") != std::string::npos;
  })) << screen();
  ASSERT_EQ(tmux({"send-keys", "-t", "top", "q"}).exit_status, 0);
  // The view ends, and its window with it.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (tmux({"has-session", "-t", "top"}).exit_status == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(tmux({"has-session", "-t", "top"}).exit_status, 0);
}

}  // namespace
}  // namespace kavo::test
