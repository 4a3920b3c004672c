/*
 * Runs an Authorizer over a real tokens file to check the path from authorization header and scope
 * to a decision, then checks how TokenStore loads and reloads such a file. entry() puts just the
 * digest of a token into the JSON, so the tests present the plain token and the store has to match
 * it by hash. AuthorizerTest writes three tokens with different rights, while TokenStoreTest
 * rewrites one file to drive reloads by hand and by the store's thread.
 */
#include "security/authorizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/token_digest.h"
#include "support/output_capture.h"
#include "support/test_process.h"

namespace kavo::test {
namespace {

using grpc::StatusCode;

// sessions and clients are pasted in as raw JSON, so a caller passes a list such as [7] or a star
// in its own quotes, which means no limit.
std::string entry(const std::string& token, const std::string& sessions,
                  const std::string& clients, bool admin) {
  return "{\"sha256\": \"" + TokenDigest::of(token).hex() +
         "\", \"sessions\": " + sessions + ", \"clients\": " + clients +
         ", \"admin\": " + (admin ? "true" : "false") + "}";
}

class AuthorizerTest : public ::testing::Test {
 protected:
  // arm-token may act in session 7 as arm or viewer, ops-token is an admin for session 7 alone,
  // and root-token is an admin without limits.
  AuthorizerTest()
      : path_(dir_.write(
            "tokens.json",
            "{\"tokens\": [" +
                entry("arm-token", "[7]", "[\"arm\", \"viewer\"]", false) +
                ", " + entry("ops-token", "[7]", "\"*\"", true) + ", " +
                entry("root-token", "\"*\"", "\"*\"", true) + "]}")),
        store_(path_),
        authorizer_(store_) {}

  Authorizer::Decision decide(const std::string& authorization,
                              const AccessScope& scope) {
    return authorizer_.decide(authorization, scope);
  }

  // Members are initialised in this order and each needs the one before it: the directory holds
  // the file, the store reads the path, the authorizer takes the store.
  TempDir dir_;
  const std::string path_;
  TokenStore store_;
  Authorizer authorizer_;
};

TEST_F(AuthorizerTest, DecidesByTokenAndScope) {
  struct Case {
    const char* name;
    std::string authorization;
    AccessScope scope;
    StatusCode expected;
  };
  // A token that cannot be identified gives UNAUTHENTICATED; a known token outside its rights
  // gives PERMISSION_DENIED. A scope with std::nullopt asks for all sessions at once, so
  // ops-token, listed for session 7, is refused there and root-token, with a star, passes.
  const std::vector<Case> cases = {
      {"no header", "", AccessScope::client("Join", 7, "arm"),
       StatusCode::UNAUTHENTICATED},
      {"not bearer", "Basic arm-token", AccessScope::client("Join", 7, "arm"),
       StatusCode::UNAUTHENTICATED},
      {"empty bearer", "Bearer ", AccessScope::client("Join", 7, "arm"),
       StatusCode::UNAUTHENTICATED},
      {"unknown token", "Bearer arm-tokeN",
       AccessScope::client("Join", 7, "arm"), StatusCode::UNAUTHENTICATED},
      {"token with a tail", "Bearer arm-token ",
       AccessScope::client("Join", 7, "arm"), StatusCode::UNAUTHENTICATED},
      {"in scope", "Bearer arm-token", AccessScope::client("Join", 7, "viewer"),
       StatusCode::OK},
      {"session only", "Bearer arm-token", AccessScope::session("Info", 7),
       StatusCode::OK},
      {"wrong session", "Bearer arm-token",
       AccessScope::client("Join", 8, "arm"), StatusCode::PERMISSION_DENIED},
      {"wrong client", "Bearer arm-token",
       AccessScope::client("Join", 7, "intruder"),
       StatusCode::PERMISSION_DENIED},
      {"operators' call, device token", "Bearer arm-token",
       AccessScope::operators("Watch", 7), StatusCode::PERMISSION_DENIED},
      {"operators' call, admin token", "Bearer ops-token",
       AccessScope::operators("Watch", 7), StatusCode::OK},
      {"admin token outside its sessions", "Bearer ops-token",
       AccessScope::operators("Watch", 8), StatusCode::PERMISSION_DENIED},
      {"every session, admin token for one", "Bearer ops-token",
       AccessScope::operators("List", std::nullopt),
       StatusCode::PERMISSION_DENIED},
      {"every session, admin token for all", "Bearer root-token",
       AccessScope::operators("List", std::nullopt), StatusCode::OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Authorizer::Decision decision = decide(c.authorization, c.scope);
    EXPECT_EQ(decision.code, c.expected) << decision.reason;
    EXPECT_EQ(decision.reason.find("token-"), std::string::npos);
  }
}

TEST_F(AuthorizerTest, ReasonEscapesTheClientName) {
  // The client name is the caller's own text. A raw line feed in it would split the reason in two,
  // with "[forged]" standing as a line of its own.
  const Authorizer::Decision decision =
      decide("Bearer arm-token", AccessScope::client("Join", 7, "x\n[forged]"));
  EXPECT_EQ(decision.code, StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(decision.reason.find('\n'), std::string::npos) << decision.reason;
}

TEST(OpenAuthorizerTest, AllowsEverythingWithoutATokensFile) {
  // An open authorizer has no store behind it and lets even the widest operators' call through
  // with an empty header.
  EXPECT_FALSE(Authorizer::open().enabled());
  EXPECT_TRUE(Authorizer::open()
                  .decide("", AccessScope::operators("List", std::nullopt))
                  .allowed());
}

class TokenStoreTest : public ::testing::Test {
 protected:
  std::string write(const std::string& entries) {
    return dir_.write("tokens.json", "{\"tokens\": [" + entries + "]}");
  }
  TempDir dir_;
};

TEST_F(TokenStoreTest, ReloadTakesAChangedFileAndKeepsTokensOnABadOne) {
  TokenStore store(write(entry("old", "\"*\"", "\"*\"", false)));
  EXPECT_TRUE(store.find("old") != nullptr);
  EXPECT_FALSE(store.reloadIfChanged());  // unchanged

  // write() uses the same path the store was built on, so the next reload finds changed text.
  write(entry("new", "[1]", "\"*\"", false));
  EXPECT_TRUE(store.reloadIfChanged());
  // A reload replaces the whole set and does not merge: the old token stops working as the new one
  // starts.
  EXPECT_FALSE(store.find("old") != nullptr);
  ASSERT_TRUE(store.find("new") != nullptr);
  EXPECT_TRUE(store.find("new")->allowsSession(1));

  // The entry lacks its fields, so parsing fails. The exact comparison of the error output below
  // would also catch a second message from the second call.
  dir_.write("tokens.json", "{\"tokens\": [{}]}");
  const CapturedOutput bad = captureOutput([&] {
    EXPECT_FALSE(store.reloadIfChanged());
    EXPECT_FALSE(store.reloadIfChanged());  // reported once
  });
  EXPECT_EQ(bad.err, "⚠️  Invalid tokens file " + dir_.file("tokens.json") +
                         ": entry 0: missing \"sha256\"; the previous tokens "
                         "stay in force\n");
  EXPECT_TRUE(store.find("new") != nullptr);
}

TEST_F(TokenStoreTest, ReloadThreadPicksUpChanges) {
  TokenStore store(write(entry("old", "\"*\"", "\"*\"", false)), 10000);
  store.start();
  write(entry("new", "\"*\"", "\"*\"", false));
  // The thread reloads in its own time, so the test polls for up to 20 seconds and leaves as soon
  // as the token turns up.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!store.find("new") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(store.find("new") != nullptr);
  store.stop();
}

TEST_F(TokenStoreTest, ConstructorNamesABadFile) {
  // Valid JSON, but an array at the top has no "tokens" member. With no earlier tokens to fall
  // back on, the constructor throws.
  const std::string path = dir_.write("tokens.json", "[]");
  try {
    TokenStore store(path);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos);
  }
}

}  // namespace
}  // namespace kavo::test
