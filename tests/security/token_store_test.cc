/*
 * Checks what TokenStore does when its file is replaced by something it cannot read or parse, and
 * that it recovers afterwards. Each fixture test begins with a store holding the token "old";
 * replaceWith() changes what stands at the path, reloadIfChanged() is called by hand, and the
 * captured output and find() show the outcome. start() is not called, so reloads happen just where
 * a test asks for them. The last test covers the first read, where a failure throws.
 */
#include "security/token_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "security/token_digest.h"
#include "security/token_file.h"
#include "support/output_capture.h"
#include "support/test_process.h"

namespace kavo::test {
namespace {

namespace fs = std::filesystem;

// A hex digest has 64 digits whatever the token, so the texts for "old" and "new" are equally long
// and size alone cannot tell them apart.
std::string tokensWith(const std::string& token) {
  return "{\"tokens\": [{\"sha256\": \"" + TokenDigest::of(token).hex() +
         "\", \"sessions\": \"*\", \"clients\": \"*\", \"admin\": false}]}";
}

// The search goes on one character after the start of a match, so overlapping matches count too:
// "aa" is found twice in "aaa".
size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

class TokenStoreReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file has to exist before the store is built, because the constructor throws when it
    // cannot read it.
    path_ = dir_.write("tokens.json", tokensWith("old"));
    store_ = std::make_unique<TokenStore>(path_);
  }
  void replaceWith(const std::function<void(const std::string&)>& make) {
    // Clears the path whatever stands there, a directory included; mkfifo, for one, fails on a
    // path that is taken.
    fs::remove_all(path_);
    make(path_);
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<TokenStore> store_;
};

// Whatever takes the file's place, the reload keeps the tokens in force,
// throws nothing and prints one line however often it runs; a good file
// afterwards takes effect again.
TEST_F(TokenStoreReloadTest, FailedReadsKeepTheTokensAndAreReportedOnce) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* reason;
  };
  // Opening a FIFO for reading normally blocks until a writer comes, so the store has to turn it
  // down without waiting, or this test would hang.
  const std::vector<Case> cases = {
      {"a directory", [](const std::string& p) { fs::create_directory(p); },
       "(is a directory)"},
      {"gone", [](const std::string&) {}, "(No such file or directory)"},
      {"a FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); },
       "(not a regular file)"},
      {"too large",
       [](const std::string& p) {
         // Spaces after the closing brace keep the JSON valid, so the size must be what refuses
         // it. If the text were taken all the same, find("new") below would show it.
         std::string big = tokensWith("new");
         big.append(TokenFile::kMaxBytes, ' ');
         std::ofstream(p, std::ios::binary) << big;
       },
       "(larger than 16 MiB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replaceWith(c.make);
    const CapturedOutput output = captureOutput([&] {
      for (int i = 0; i < 3; ++i) EXPECT_FALSE(store_->reloadIfChanged());
    });
    EXPECT_EQ(countOf(output.err, "⚠️  Cannot read tokens file " + path_ +
                                      " " + c.reason +
                                      "; the previous tokens stay in force"),
              1u)
        << output.err;
    // A single line feed in the whole error output means that no other message was printed either.
    EXPECT_EQ(countOf(output.err, "\n"), 1u) << output.err;
    EXPECT_NE(store_->find("old"), nullptr);
    EXPECT_EQ(store_->find("new"), nullptr);

    // Back to the text read before the failure: it is read in full again
    // and takes effect, with its line.
    replaceWith([&](const std::string& p) {
      std::ofstream(p, std::ios::binary) << tokensWith("old");
    });
    const CapturedOutput back =
        captureOutput([&] { EXPECT_TRUE(store_->reloadIfChanged()); });
    EXPECT_NE(back.out.find("Tokens file reloaded"), std::string::npos);
    EXPECT_NE(store_->find("old"), nullptr);
  }
}

TEST_F(TokenStoreReloadTest, AFailureSeenAgainAfterAGoodReadIsReportedAgain) {
  // Produces the same failure at the same path each time. The second report can therefore appear
  // only if the good read in between made the store forget the first.
  const auto failOnce = [&] {
    replaceWith([](const std::string& p) { fs::create_directory(p); });
    return captureOutput([&] { store_->reloadIfChanged(); }).err;
  };
  EXPECT_NE(failOnce().find("is a directory"), std::string::npos);
  replaceWith([](const std::string& p) {
    std::ofstream(p, std::ios::binary) << tokensWith("new");
  });
  quietly([&] { EXPECT_TRUE(store_->reloadIfChanged()); });
  EXPECT_NE(store_->find("new"), nullptr);
  EXPECT_NE(failOnce().find("is a directory"), std::string::npos);
  EXPECT_NE(store_->find("new"), nullptr);
}

TEST_F(TokenStoreReloadTest, UnparsableTextIsReportedOnceAndKeepsTheTokens) {
  replaceWith([](const std::string& p) {
    // Valid JSON whose "tokens" is no array: the read succeeds and the parse fails, hence
    // "Invalid" and not "Cannot read" in the message.
    std::ofstream(p, std::ios::binary) << "{\"tokens\": 5}";
  });
  const CapturedOutput output = captureOutput([&] {
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(store_->reloadIfChanged());
  });
  EXPECT_EQ(countOf(output.err, "Invalid tokens file"), 1u) << output.err;
  EXPECT_NE(store_->find("old"), nullptr);
}

TEST(TokenStoreStartTest, AFileThatCannotBeReadFailsTheStartNamingIt) {
  TempDir dir;
  // Something does exist at the path, so the message has to give the true reason and not claim a
  // missing file.
  fs::create_directory(dir.file("tokens.json"));
  try {
    TokenStore store(dir.file("tokens.json"));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot read tokens file: " + dir.file("tokens.json") +
                  " (is a directory)");
  }
}

}  // namespace
}  // namespace kavo::test
