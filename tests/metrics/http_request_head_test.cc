/*
 * Gives complete request heads as plain strings to HttpRequestHead::parse, with no socket
 * involved, and checks the fields read from accepted ones and the empty optional returned for
 * malformed ones.
 */
#include "metrics/http_request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace kavo {
namespace {

TEST(HttpRequestHeadTest, ReadsTheRequestLineQueryAndHeaders) {
  const auto head = HttpRequestHead::parse(
      "GET /metrics?token=a%2Bb+c%zz&flag HTTP/1.1\r\n"
      "Host: x\r\n"
      "authorization:   Bearer s3cret  \r\n"
      "\r\n");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->method(), "GET");
  EXPECT_EQ(head->path(), "/metrics");
  // %2B becomes a plus and a bare + a space, while %zz stays as written because zz is not a pair
  // of hex digits.
  EXPECT_EQ(head->param("token"), "a+b c%zz");
  EXPECT_EQ(head->param("flag"), "");
  // A missing parameter differs from one without a value, but a missing header reads as an empty
  // string.
  EXPECT_EQ(head->param("other"), std::nullopt);
  // Header names match in any case, and blanks around the value are cut.
  EXPECT_EQ(head->header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(head->header("Cookie"), "");
}

TEST(HttpRequestHeadTest, RefusesHeadsOfTheWrongForm) {
  const char* const heads[] = {
      "\r\n",
      "GET\r\n\r\n",
      "GET /metrics\r\n\r\n",
      "GET metrics HTTP/1.1\r\n\r\n",
      "GET /metrics HTTP/2.0\r\n\r\n",
      " /metrics HTTP/1.1\r\n\r\n",
      "GET /metrics HTTP/1.1\r\nno colon here\r\n\r\n",
      "GET /metrics HTTP/1.1\r\n: empty name\r\n\r\n",
  };
  for (const char* head : heads) {
    SCOPED_TRACE(head);
    EXPECT_FALSE(HttpRequestHead::parse(head).has_value());
  }
  // Bare line feeds are read like CR LF.
  const auto bare = HttpRequestHead::parse("GET / HTTP/1.0\nA: b\n\n");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->header("a"), "b");
}

}  // namespace
}  // namespace kavo
