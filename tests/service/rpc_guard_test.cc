/*
 * Checks what runGuarded does when the body of a call throws. A standard exception clears success
 * and puts "Exception: " plus its what() text in error, while the other fields keep what the body
 * had set. A thrown value of another type passes through to the caller with error still empty, and
 * a body that does not throw leaves the response as it filled it.
 */
#include "service/rpc_guard.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "kavomesh.pb.h"

namespace kavo {
namespace {

TEST(RpcGuardTest, StandardExceptionsBecomeErrorAnswers) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer, which lets each case carry
    // its own throw.
    void (*thrower)();
    const char* error;
  };
  const Case cases[] = {
      {"runtime_error", [] { throw std::runtime_error("disk on fire"); },
       "Exception: disk on fire"},
      {"logic_error", [] { throw std::out_of_range("map::at"); },
       "Exception: map::at"},
      {"bad_alloc", [] { throw std::bad_alloc(); },
       "Exception: std::bad_alloc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JoinSessionResponse response;
    runGuarded(&response, [&] {
      // Fields filled before the failure stay in the answer.
      response.set_success(true);
      response.set_session_id(12);
      response.add_connected_clients("alice");
      c.thrower();
    });
    EXPECT_FALSE(response.success());
    EXPECT_EQ(response.error(), c.error);
    EXPECT_EQ(response.session_id(), 12u);
    EXPECT_EQ(response.connected_clients_size(), 1);
  }
}

TEST(RpcGuardTest, QuietBodyLeavesResponseAlone) {
  PublishFrameResponse response;
  runGuarded(&response, [&] {
    response.set_success(true);
    response.set_sequence(3);
  });
  EXPECT_TRUE(response.success());
  EXPECT_EQ(response.error(), "");
  EXPECT_EQ(response.sequence(), 3u);
}

TEST(RpcGuardTest, OtherExceptionsAreLeftToTheCaller) {
  SendAckResponse response;
  EXPECT_THROW(runGuarded(&response, [] { throw 42; }), int);
  EXPECT_EQ(response.error(), "");
}

}  // namespace
}  // namespace kavo
