/*
 * Checks how TokenFile turns JSON text into TokenEntry values and which texts it refuses.
 * withEntry() puts a well-formed entry ahead of the one under test, so an error has to name entry
 * 1, counted from 0, and the good entry must not slip through. The other tests take an entry
 * through toJsonLine() and back, and check the message for a file that cannot be opened.
 */
#include "security/token_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/token_digest.h"

namespace kavo::test {
namespace {

// Has the form of a digest, 64 hex digits, without being computed from a token.
const std::string kHex(64, 'a');

// The entry goes in as it stands, so a case can pass something that is no object at all, such as
// 17.
std::string withEntry(const std::string& entry) {
  return "{\"tokens\": [{\"sha256\": \"" + kHex +
         "\", \"sessions\": \"*\", \"clients\": \"*\", \"admin\": false}, " +
         entry + "]}";
}

TEST(TokenFileTest, ReadsScopesOfEachForm) {
  std::vector<TokenEntry> entries;
  std::string error;
  ASSERT_TRUE(TokenFile::parse(
      withEntry("{\"sha256\": \"" + TokenDigest::of("t").hex() +
                "\", \"sessions\": [7, 8], \"clients\": [\"arm\"], "
                "\"admin\": true}"),
      &entries, &error))
      << error;
  ASSERT_EQ(entries.size(), 2u);
  // A star leaves the optional empty, which means no limit, so an arbitrary number or name passes.
  // A list fills it, and then just its members pass.
  EXPECT_FALSE(entries[0].sessions.has_value());
  EXPECT_TRUE(entries[0].allowsSession(123456));
  EXPECT_TRUE(entries[0].allowsClient("anyone"));
  EXPECT_FALSE(entries[0].admin);
  const TokenEntry& scoped = entries[1];
  EXPECT_TRUE(scoped.digest.sameAs(TokenDigest::of("t")));
  EXPECT_TRUE(scoped.allowsSession(8));
  EXPECT_FALSE(scoped.allowsSession(9));
  EXPECT_TRUE(scoped.allowsClient("arm"));
  // Client names are compared with their case.
  EXPECT_FALSE(scoped.allowsClient("Arm"));
  EXPECT_TRUE(scoped.admin);
}

TEST(TokenFileTest, EntryLineParsesBackToTheSameEntry) {
  TokenEntry entry;
  entry.digest = TokenDigest::of("secret");
  // clients stays unset, so toJsonLine() has to write "no limit" in a form that parses back to an
  // empty optional, not to an empty list.
  entry.sessions = std::set<uint32_t>{7, 8};
  entry.admin = true;
  std::vector<TokenEntry> entries;
  std::string error;
  ASSERT_TRUE(TokenFile::parse("{\"tokens\": [" + entry.toJsonLine() + "]}",
                               &entries, &error))
      << error;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].digest.sameAs(entry.digest));
  EXPECT_EQ(entries[0].sessions, entry.sessions);
  EXPECT_FALSE(entries[0].clients.has_value());
  EXPECT_TRUE(entries[0].admin);
}

TEST(TokenFileTest, RefusesFilesAndEntriesOfTheWrongForm) {
  // The other fields in valid form, so that a digest case can fail for its digest alone.
  const std::string ok_rest =
      "\"sessions\": \"*\", \"clients\": \"*\", \"admin\": false";
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // Each error is a part of the expected message. 4294967296 is one above the largest uint32_t;
  // narrowed without a check it would become 0, and -1 would become 4294967295, each granting a
  // session that the file does not name.
  const std::vector<Case> cases = {
      {"not JSON", "{\"tokens\": [", "not valid JSON"},
      {"no tokens array", "{\"token\": []}", "\"tokens\" array"},
      {"entry not an object", withEntry("17"), "entry 1: not an object"},
      {"short digest", withEntry("{\"sha256\": \"abc\", " + ok_rest + "}"),
       "entry 1: \"sha256\" must be 64 hex digits"},
      {"non-hex digest",
       withEntry("{\"sha256\": \"" + std::string(64, 'g') + "\", " + ok_rest +
                 "}"),
       "entry 1: \"sha256\""},
      {"missing admin",
       withEntry("{\"sha256\": \"" + kHex +
                 "\", \"sessions\": \"*\", \"clients\": \"*\"}"),
       "entry 1: missing \"admin\""},
      {"negative session",
       withEntry("{\"sha256\": \"" + kHex +
                 "\", \"sessions\": [-1], \"clients\": \"*\", \"admin\": "
                 "false}"),
       "entry 1: \"sessions\""},
      {"session beyond 32 bits",
       withEntry("{\"sha256\": \"" + kHex +
                 "\", \"sessions\": [4294967296], \"clients\": \"*\", "
                 "\"admin\": false}"),
       "entry 1: \"sessions\""},
      {"sessions as a word",
       withEntry("{\"sha256\": \"" + kHex +
                 "\", \"sessions\": \"all\", \"clients\": \"*\", \"admin\": "
                 "false}"),
       "entry 1: \"sessions\""},
      {"client not a string",
       withEntry("{\"sha256\": \"" + kHex +
                 "\", \"sessions\": \"*\", \"clients\": [1], \"admin\": "
                 "false}"),
       "entry 1: \"clients\""},
      {"admin as text",
       withEntry("{\"sha256\": \"" + kHex +
                 "\", \"sessions\": \"*\", \"clients\": \"*\", \"admin\": "
                 "\"yes\"}"),
       "entry 1: \"admin\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TokenEntry> entries;
    std::string error;
    EXPECT_FALSE(TokenFile::parse(c.text, &entries, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // Where withEntry() built the text, entry 0 was valid, yet a refused file must hand over no
    // entries.
    EXPECT_TRUE(entries.empty());
  }
}

TEST(TokenFileTest, LoadNamesTheFile) {
  std::vector<TokenEntry> entries;
  std::string error;
  EXPECT_FALSE(TokenFile::load("/nonexistent/tokens.json", &entries, &error));
  // The text in brackets is the system's own for a missing file.
  EXPECT_EQ(error,
            "Cannot read tokens file: /nonexistent/tokens.json (No such file "
            "or directory)");
}

}  // namespace
}  // namespace kavo::test
