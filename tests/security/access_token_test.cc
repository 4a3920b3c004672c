/*
 * Checks that newAccessToken() gives 43 characters of the URL-safe alphabet with no repeat in 100
 * draws, and that TokenDigest hashes, prints, parses and compares SHA-256 digests.
 */
#include "security/access_token.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "security/token_digest.h"

namespace kavo::test {
namespace {

TEST(AccessTokenTest, FreshUrlSafeTokensOf256Bits) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string token = newAccessToken();
    // 42 characters carry 252 bits, and the 43rd holds the last 4.
    ASSERT_EQ(token.size(), 43u);  // 256 bits in base64 without padding
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                      "abcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(TokenDigestTest, IsTheSha256InHex) {
  // The SHA-256 of "abc" from FIPS 180-2.
  EXPECT_EQ(TokenDigest::of("abc").hex(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The same digest in upper case: fromHex() must accept it although hex() prints lower case.
  const auto parsed = TokenDigest::fromHex(
      "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->sameAs(TokenDigest::of("abc")));
  EXPECT_FALSE(parsed->sameAs(TokenDigest::of("abd")));
}

}  // namespace
}  // namespace kavo::test
