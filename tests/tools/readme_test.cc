// The README's way in, run as a new user would: the try-it block against a
// real server, and the pages it links.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/tool_harness.h"

namespace kavo::test {
namespace {

const char kCli[] = "build/release/kavomesh-cli ";

std::string readme() { return readFile(KAVO_SOURCE_DIR "/README.md"); }

// The command lines of the first ```sh block after "## Try it", each
// without its comment.
std::vector<std::string> tryItLines(const std::string& text) {
  const size_t heading = text.find("\n## Try it\n");
  const size_t start = text.find("```sh\n", heading);
  const size_t end = text.find("```\n", start + 6);
  if (heading == std::string::npos || start == std::string::npos ||
      end == std::string::npos) {
    return {};
  }
  std::vector<std::string> lines;
  for (std::string line : splitLines(text.substr(start + 6, end - start - 6))) {
    line = line.substr(0, line.find('#'));
    line = line.substr(0, line.find_last_not_of(' ') + 1);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> result;
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

// The frames a publish line sends: its --count, or 1.
size_t framesOf(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--count") return std::stoul(args[i + 1]);
  }
  return 1;
}

TEST(ReadmeTest, FirstScreenHasBothCommandsAndTheTryIt) {
  const std::string text = readme();
  const std::string first_screen = text.substr(0, text.find("\n## Contents"));
  EXPECT_LE(splitLines(first_screen).size(), 40u);
  EXPECT_NE(first_screen.find("\nscripts/run.sh "), std::string::npos);
  EXPECT_NE(first_screen.find("\nscripts/test.sh "), std::string::npos);
  const std::vector<std::string> lines = tryItLines(text);
  EXPECT_EQ(lines.size(), 5u);
}

// The try-it block with the server built by the test tree in place of
// scripts/run.sh: the subscriber prints every frame the publish lines send,
// and the listing shows the session.
TEST(ReadmeTest, TryItRunsAsWritten) {
  const std::vector<std::string> lines = tryItLines(readme());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "scripts/run.sh");
  ToolHarness harness;
  ASSERT_TRUE(harness.startServer()) << harness.serverOutput();
  std::unique_ptr<TestProcess> subscriber;
  size_t expected_frames = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    ASSERT_EQ(lines[i].rfind(kCli, 0), 0u) << "not a kavomesh-cli line";
    const std::vector<std::string> args =
        words(lines[i].substr(sizeof(kCli) - 1));
    if (args[0] == "subscribe") {
      subscriber = harness.start("kavomesh-cli", args);
      ASSERT_TRUE(harness.waitForServerOut("Stream opened: session_id=5"))
          << subscriber->err();
      continue;
    }
    const ProcessResult result = harness.run("kavomesh-cli", args);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    if (args[0] == "publish") expected_frames += framesOf(args);
    if (args[0] == "sessions") {
      EXPECT_NE(result.out.find("session 5:"), std::string::npos) << result.out;
      EXPECT_NE(result.out.find("subscriber 'subscribe-"), std::string::npos)
          << result.out;
    }
  }
  ASSERT_NE(subscriber, nullptr);
  ASSERT_GT(expected_frames, 0u);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (splitLines(subscriber->out()).size() < expected_frames &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(splitLines(subscriber->out()).size(), expected_frames)
      << subscriber->out() << subscriber->err();
  EXPECT_EQ(subscriber->terminate(), 0) << subscriber->err();
}

// Every page the README and the docs link exists.
TEST(ReadmeTest, LinkedPagesExist) {
  // Pages written alongside what they describe, before it lands.
  const std::vector<std::string> pending = {};
  namespace fs = std::filesystem;
  const fs::path root = KAVO_SOURCE_DIR;
  std::vector<fs::path> pages = {root / "README.md"};
  for (const auto& entry : fs::directory_iterator(root / "docs")) {
    if (entry.path().extension() == ".md") pages.push_back(entry.path());
  }
  const std::regex link(R"(\]\(([^)#:]+\.md)(#[^)]*)?\))");
  for (const fs::path& page : pages) {
    const std::string text = readFile(page.string());
    for (std::sregex_iterator it(text.begin(), text.end(), link), end;
         it != end; ++it) {
      const fs::path target = page.parent_path() / (*it)[1].str();
      const std::string relative =
          target.lexically_normal().lexically_relative(root).string();
      if (std::find(pending.begin(), pending.end(), relative) !=
          pending.end()) {
        continue;
      }
      SCOPED_TRACE(page.string() + " -> " + (*it)[1].str());
      EXPECT_TRUE(fs::exists(target));
    }
  }
}

}  // namespace
}  // namespace kavo::test
