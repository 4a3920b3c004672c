/*
 * Checks the text made from a failed call: its name, a phrase chosen by the status code, and the
 * code's name together with any detail.
 */
#include "client/client_status.h"

#include <gtest/gtest.h>

namespace kavo {
namespace {

TEST(ClientStatusTest, TransportFailuresNameTheirCode) {
  // An empty detail drops the colon, as in "(DEADLINE_EXCEEDED)". The two refusals put the detail
  // before the code, since it gives the reason. UNAVAILABLE gets the handshake hint when its
  // detail ends in "Socket closed", but not for a plain "failed to connect".
  const struct {
    grpc::StatusCode code;
    std::string detail;
    std::string expected;
  } cases[] = {
      {grpc::StatusCode::UNAVAILABLE, "failed to connect",
       "JoinSession: server unreachable (UNAVAILABLE: failed to connect)"},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "",
       "JoinSession: no answer before the deadline (DEADLINE_EXCEEDED)"},
      {grpc::StatusCode::UNAUTHENTICATED, "unknown token",
       "JoinSession refused: unknown token (UNAUTHENTICATED)"},
      {grpc::StatusCode::PERMISSION_DENIED,
       "session 8 outside the token's scope",
       "JoinSession refused: session 8 outside the token's scope "
       "(PERMISSION_DENIED)"},
      {grpc::StatusCode::UNAVAILABLE,
       "failed to connect to all addresses; last error: UNKNOWN: "
       "ipv4:127.0.0.1:5: Socket closed",
       "JoinSession: server unreachable (UNAVAILABLE: failed to connect to "
       "all addresses; last error: UNKNOWN: ipv4:127.0.0.1:5: Socket "
       "closed); the server closed the connection during the handshake: it "
       "may require TLS or a client certificate"},
      {grpc::StatusCode::INTERNAL, "",
       "JoinSession: transport failure (INTERNAL)"},
      // 20 has no name but lies within the enum's range of values.
      {static_cast<grpc::StatusCode>(20), "",
       "JoinSession: transport failure (UNRECOGNISED_CODE)"},
  };
  for (const auto& c : cases) {
    // Names the case by its expected text, as several cases share a code or have no detail.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(
        ClientStatus::transport("JoinSession", c.code, c.detail).toString(),
        c.expected);
  }
}

}  // namespace
}  // namespace kavo
