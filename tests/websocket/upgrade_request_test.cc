/*
 * A table-driven test of UpgradeRequest::read, which turns a request target, an authorization
 * value and a subprotocol list into a path, an optional session, a protocol flag and a resulting
 * authorization.
 */
#include "websocket/upgrade_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kavo {
namespace {

TEST(UpgradeRequestTest, ReadsPathSessionProtocolAndToken) {
  struct Case {
    const char* name;
    std::string target;
    std::string authorization;
    std::string protocols;
    std::string path;
    // nullopt means the target has no session parameter, while an empty string means it names one
    // without a value, as in ?session.
    std::optional<std::string> session;
    bool speaks;
    // A token offered as a subprotocol is expected here in header form: kavomesh.token.abc becomes
    // Bearer abc, unless the authorization argument is already filled.
    std::string expected_authorization;
  };
  const Case cases[] = {
      {"bare", "/kavomesh/v1", "", "kavomesh.v1", "/kavomesh/v1", std::nullopt,
       true, ""},
      {"session among others", "/kavomesh/v1?x=1&session=7&y", "",
       "kavomesh.v1", "/kavomesh/v1", "7", true, ""},
      {"first session counts", "/kavomesh/v1?session=7&session=8", "",
       "kavomesh.v1", "/kavomesh/v1", "7", true, ""},
      {"encoded", "/kavomesh/v1?session=%37", "", "kavomesh.v1", "/kavomesh/v1",
       "7", true, ""},
      {"empty session", "/kavomesh/v1?session", "", "kavomesh.v1",
       "/kavomesh/v1", "", true, ""},
      {"header token", "/kavomesh/v1", "Bearer abc", "kavomesh.v1",
       "/kavomesh/v1", std::nullopt, true, "Bearer abc"},
      {"browser token", "/kavomesh/v1", "", "kavomesh.v1, kavomesh.token.abc",
       "/kavomesh/v1", std::nullopt, true, "Bearer abc"},
      {"header wins over subprotocol", "/kavomesh/v1", "Bearer h",
       "kavomesh.token.p,kavomesh.v1", "/kavomesh/v1", std::nullopt, true,
       "Bearer h"},
      {"other protocol only", "/x?session=1", "", "chat", "/x", "1", false, ""},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since the rows share the same expectations.
    SCOPED_TRACE(c.name);
    const UpgradeRequest request =
        UpgradeRequest::read(c.target, c.authorization, c.protocols);
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.session, c.session);
    EXPECT_EQ(request.speaks_protocol, c.speaks);
    EXPECT_EQ(request.authorization, c.expected_authorization);
  }
}

}  // namespace
}  // namespace kavo
